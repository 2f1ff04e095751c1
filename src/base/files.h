#pragma once
// File helpers that hold up against crashes and against files a peer controls.
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellora {

// Replaces path with data: a fresh temporary file of its own in the same directory, created with
// mode (exactly, whatever the umask), written, flushed to disk and renamed over path, then the
// directory flushed so the rename survives a crash. On any failure path keeps its old content
// and the temporary file is removed.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Creates dir and its missing parents. Each directory it creates gets mode exactly, whatever the
// umask; one that exists already keeps its mode and owner (a user's 0700 directory, a shared
// sticky one). A path element that exists but is no directory fails. Errors read
// "mkdir <path>: <reason>".
Status MakeDirs(const std::string& dir, mode_t mode);

// The content of a regular file of at most max_bytes. Refuses, without blocking, a symbolic link
// (never followed), a pipe, a socket, a device or a directory, and a file larger than max_bytes.
Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes);

}  // namespace pellora

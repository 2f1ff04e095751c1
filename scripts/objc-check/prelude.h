// Force-included into every .mm of the GNUstep syntax check: makes GNUstep's headers read like
// the macOS SDK where our code depends on it.
#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>

// (id)0 in GNUstep, nullptr on a Mac: with the cast, `nil` would not convert to C++ pointers.
#undef nil
#define nil nullptr

#import "appkit_additions.h"

#include "agent/desktop/entry.h"

int main(int argc, char** argv) { return pellora::agent::AgentMain(argc, argv); }

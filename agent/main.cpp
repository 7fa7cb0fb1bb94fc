/*
 * Hands the command line to agent::Main and exits with its result.
 */
#include "agent/agent.h"

int main(int argc, char** argv) { return agent::Main(argc, argv); }

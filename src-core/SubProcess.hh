// A shell command run as a child process, connected by two pipes: write to its standard
// input through to_child, read its standard output from from_child.
#pragma once

class SubProcess {
public:
  int pid = 0;
  int to_child = -1;    // write end of the pipe to the child's standard input
  int from_child = -1;  // read end of the pipe from the child's standard output
  // Starts "/bin/sh -c command"; throws std::system_error when a pipe or fork fails.
  explicit SubProcess(const char *command);
  // Closes both pipe ends, kills the child and reaps it.
  ~SubProcess();
  SubProcess(const SubProcess &) = delete;
  SubProcess &operator=(const SubProcess &) = delete;
};

// The exec family's routines that other families call.
#ifndef TCP_FRAME_EXEC_H
#define TCP_FRAME_EXEC_H

namespace tcp {

// posix_spawnp's exec: file searched in the PATH of the process's own
// environment (the C library's default path when there is none) and run
// with argv and envp, the stack told as for execve. A file without a #!
// line is not handed to the shell. Answers only on failure: -1 with errno
// (EACCES when some candidate was refused and none ran).
int tcp_exec_search(const char *file, char *const argv[], char *const envp[]);

}  // namespace tcp

#endif

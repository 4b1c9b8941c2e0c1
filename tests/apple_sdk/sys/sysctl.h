// Declarations for the macOS backend's compile check on Linux only; never used in a real build.
// The macOS SDK's sys/sysctl.h (with the extern_proc of sys/proc.h), limited to reading one
// process's entry of the process table: the names of the request and the parent's pid in the
// entry. The entry's other fields are left out, so its size and layout here are not the SDK's;
// this is only compiled, never run.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#define CTL_KERN 1       // "high kernel": proc, limits
#define KERN_PROC 14     // struct: process entries
#define KERN_PROC_PID 1  // by process id

struct extern_proc {
  // The process's own fields, none of which the backend reads.
};

struct kinfo_proc {
  struct extern_proc kp_proc;  // proc structure
  struct eproc {
    // The fields before and after the parent's pid are left out.
    pid_t e_ppid;  // parent process id
  } kp_eproc;
};

#ifdef __cplusplus
extern "C" {
#endif

int sysctl(int*, u_int, void*, size_t*, void*, size_t);

#ifdef __cplusplus
}
#endif

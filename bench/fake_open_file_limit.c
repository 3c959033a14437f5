// For benchmarks: a program preloaded with this library reads its open-file limit as
// BENCH_FAKE_NOFILE (soft and hard), so the shares it derives from the limit are those of a machine
// that allows that many, where this one does not let a process raise its hard limit. What the
// program may really open is unchanged. bench/stalled_files_lan.sh builds and preloads it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/resource.h>

typedef int (*getrlimit_fn)(__rlimit_resource_t, struct rlimit*);

static int faked(const char* name, __rlimit_resource_t resource, struct rlimit* lim) {
  getrlimit_fn real = (getrlimit_fn)dlsym(RTLD_NEXT, name);
  const int rc = real(resource, lim);
  const char* fake = getenv("BENCH_FAKE_NOFILE");
  if (rc == 0 && resource == RLIMIT_NOFILE && fake && atol(fake) > 0) lim->rlim_cur = lim->rlim_max = (rlim_t)atol(fake);
  return rc;
}

int getrlimit(__rlimit_resource_t resource, struct rlimit* lim) { return faked("getrlimit", resource, lim); }
int getrlimit64(__rlimit_resource_t resource, struct rlimit64* lim) {
  return faked("getrlimit64", resource, (struct rlimit*)lim);
}

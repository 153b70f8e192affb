// The resolver behind the stubs that cmake/lazy_library.py writes: loads a library on its first
// use and fills a stub's slot with the address of the symbol it stands for.
//
// No lock is taken: loading the same library twice from two threads gives the same handle (the
// loader counts it twice, which is harmless), and a slot is only ever set to the one address the
// loader gives for its name. The stores are releases and the stubs' loads are plain moves, which
// x86-64 orders as acquires.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

struct QuarnLazyRecord {
  uint32_t index;
  uint32_t kind;  // 0: a function; 1: a variable that holds a function pointer
  char name[];
};

// Called when the program needs the library now and cannot have it: there is no way to go on.
__attribute__((noreturn)) static void Fail(const char* soname, const char* symbol,
                                           const char* detail) {
  if (detail == NULL) detail = "no reason given";
  if (symbol == NULL) {
    fprintf(stderr, "%s: cannot load %s (%s), which it needs now; stopping\n",
            program_invocation_short_name, soname, detail);
  } else {
    fprintf(stderr, "%s: %s has no %s (%s); stopping\n", program_invocation_short_name, soname,
            symbol, detail);
  }
  abort();
}

__attribute__((visibility("hidden"))) void* QuarnLazyResolve(const char* soname, void** handle,
                                                             void** slots,
                                                             const struct QuarnLazyRecord* record) {
  void* library = __atomic_load_n(handle, __ATOMIC_ACQUIRE);
  if (library == NULL) {
    library = dlopen(soname, RTLD_LAZY | RTLD_GLOBAL);
    if (library == NULL) Fail(soname, NULL, dlerror());
    __atomic_store_n(handle, library, __ATOMIC_RELEASE);
  }
  dlerror();
  void* address = dlsym(library, record->name);
  if (address == NULL) Fail(soname, record->name, dlerror());
  __atomic_store_n(&slots[record->index], address, __ATOMIC_RELEASE);
  if (record->kind == 1) return *(void* volatile*)address;
  return address;
}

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
#include <string.h>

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

// Loads each library of a list of names separated by ':' in turn and returns the last one: a
// stand-in's library comes after the libraries it needs that have stand-ins too, whose symbols it
// then finds.
static void* Load(const char* names) {
  char name[4096];
  void* library = NULL;
  for (const char* start = names;;) {
    const char* end = strchr(start, ':');
    size_t size = end == NULL ? strlen(start) : (size_t)(end - start);
    if (size >= sizeof name) Fail(names, NULL, "name too long");
    memcpy(name, start, size);
    name[size] = '\0';
    library = dlopen(name, RTLD_LAZY | RTLD_GLOBAL);
    if (library == NULL) Fail(name, NULL, dlerror());
    if (end == NULL) return library;
    start = end + 1;
  }
}

__attribute__((visibility("hidden"))) void* QuarnLazyResolve(const char* soname, void** handle,
                                                             void** slots,
                                                             const struct QuarnLazyRecord* record) {
  void* library = __atomic_load_n(handle, __ATOMIC_ACQUIRE);
  if (library == NULL) {
    library = Load(soname);
    __atomic_store_n(handle, library, __ATOMIC_RELEASE);
  }
  dlerror();
  void* address = dlsym(library, record->name);
  if (address == NULL) Fail(soname, record->name, dlerror());
  __atomic_store_n(&slots[record->index], address, __ATOMIC_RELEASE);
  if (record->kind == 1) return *(void* volatile*)address;
  return address;
}

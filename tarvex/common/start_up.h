#pragma once

// TVX_START_UP marks a function that runs once while the engine starts and seldom after (the
// registration of a package's constructors, say). The function is placed with the static
// initialisers, in one stretch of the program, so that starting does not touch a page of code
// in every package. Only for plain functions (not inline ones or templates).
#if defined(__GNUC__) && defined(__ELF__)
#define TVX_START_UP __attribute__((section(".text.startup")))
#else
#define TVX_START_UP
#endif

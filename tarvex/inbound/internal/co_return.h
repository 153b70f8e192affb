#pragma once

// The coroutine form of TVX_RETURN_IF_ERROR: returns the failure of `expr` (a Result or
// Status) from the enclosing coroutine.

#define TVX_CO_RETURN_IF_ERROR(expr)                            \
  do {                                                          \
    auto&& tvx_co_status_ = (expr);                             \
    if (!tvx_co_status_.ok()) co_return tvx_co_status_.error(); \
  } while (0)

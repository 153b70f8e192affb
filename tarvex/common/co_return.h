#pragma once

// The coroutine forms of TVX_RETURN_IF_ERROR and TVX_ASSIGN_OR_RETURN: they return the failure
// of `expr` (a Result or Status) from the enclosing coroutine with `co_return`.

#include <utility>

#include "tarvex/common/error.h"

#define TVX_CO_RETURN_IF_ERROR(expr)                            \
  do {                                                          \
    auto&& tvx_co_status_ = (expr);                             \
    if (!tvx_co_status_.ok()) co_return tvx_co_status_.error(); \
  } while (0)

#define TVX_CO_ASSIGN_OR_RETURN(lhs, expr) \
  TVX_CO_ASSIGN_OR_RETURN_IMPL_(TVX_CONCAT_(tvx_co_result_, __LINE__), lhs, expr)
#define TVX_CO_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                  \
  if (!tmp.ok()) co_return tmp.error();               \
  lhs = std::move(tmp).value()

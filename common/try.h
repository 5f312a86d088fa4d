#pragma once

#include <expected>
#include <utility>

// Early return of the error of an expression yielding a std::expected whose
// value is not needed; the enclosing function's error type must be
// constructible from the expression's error type.
#define RETURN_IF_ERROR(expr)                                          \
  do {                                                                 \
    auto common_try_result_ = (expr);                                  \
    if (!common_try_result_) {                                         \
      return std::unexpected(std::move(common_try_result_).error());   \
    }                                                                  \
  } while (0)

// Early return of the error, otherwise move the value into `lhs` (a
// declaration or an lvalue). It expands to two statements: use it only as a
// statement of its own block, never as the unbraced body of an if or a loop.
#define ASSIGN_OR_RETURN(lhs, expr) \
  COMMON_ASSIGN_OR_RETURN_IMPL_(COMMON_TRY_CONCAT_(common_try_, __LINE__), lhs, expr)
#define COMMON_TRY_CONCAT_INNER_(a, b) a##b
#define COMMON_TRY_CONCAT_(a, b) COMMON_TRY_CONCAT_INNER_(a, b)
#define COMMON_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)      \
  auto tmp = (expr);                                        \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(tmp).value()

// The same two for coroutines, which end with co_return; `expr` may hold a
// co_await.
#define CO_RETURN_IF_ERROR(expr)                                       \
  do {                                                                 \
    auto common_try_result_ = (expr);                                  \
    if (!common_try_result_) {                                         \
      co_return std::unexpected(std::move(common_try_result_).error()); \
    }                                                                  \
  } while (0)

#define CO_ASSIGN_OR_RETURN(lhs, expr) \
  COMMON_CO_ASSIGN_OR_RETURN_IMPL_(COMMON_TRY_CONCAT_(common_co_try_, __LINE__), lhs, expr)
#define COMMON_CO_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)      \
  auto tmp = (expr);                                           \
  if (!tmp) co_return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(tmp).value()

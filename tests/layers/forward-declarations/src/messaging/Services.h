#pragma once
namespace zelvio {
class TWatcher;
template <class T>
class TQueue;
}  // namespace zelvio
namespace zelvio::detail {
struct TRecord;
}  // namespace zelvio::detail

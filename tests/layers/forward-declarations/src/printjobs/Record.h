#pragma once
namespace zelvio::detail {
struct TRecord {
  int Id = 0;
};
}  // namespace zelvio::detail

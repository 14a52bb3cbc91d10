// The methods of DB, in the order of the class namespace.
#pragma once

#include <span>

#include "method.hpp"

namespace movrel {

[[nodiscard]] std::span<const MethodSpec> db_methods() noexcept;

}  // namespace movrel

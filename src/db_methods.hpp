// The methods of DB, in the order of the class namespace.
#pragma once

#include "method.hpp"

#include <span>

namespace movrel {

[[nodiscard]] std::span<const MethodSpec> db_methods() noexcept;

}  // namespace movrel

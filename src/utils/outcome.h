#pragma once

/// The project's one result type: a value or a boost.system error code.
///
/// Functions that can fail return `utils::outcome::result<T>`; `result<void>` carries no value.
/// An error enum with a category (see error_code.h) converts to the error implicitly, so
/// `return utils::error_code_t::base32_decoding_failure;` works in any such function.

#include <boost/outcome/result.hpp>
#include <boost/outcome/success_failure.hpp>
#include <boost/outcome/try.hpp>
#include <boost/system/error_code.hpp>

namespace tallowmere::utils::outcome {

template <typename T> using result = boost::outcome_v2::result<T, boost::system::error_code>;

using boost::outcome_v2::failure;
using boost::outcome_v2::success;

} // namespace tallowmere::utils::outcome

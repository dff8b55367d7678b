// Reader of the NumPy ".npy" files of the Pocket models folder: little-endian
// float32 in C order, format versions 1 to 3.
#pragma once

#include <string>

#include "tts/tensor_buffer.h"

namespace quorin::pocket {

// False, leaving `out` as it was, when there is no file. A path that holds no
// readable file throws std::runtime_error "Invalid npy file: " + path + ": " + why
// ("it is a folder", the system's words). A file that does not fit throws
// std::runtime_error "Invalid npy file: ",
// "Unsupported npy version in: ", "Invalid npy header: ", "Only little-endian
// float32 npy is supported: ", "Fortran-order npy is not supported: ", "Missing
// npy shape: ", "Empty npy shape: " or "Truncated npy data: ", each followed by
// the path. A dimension that is not a number throws std::invalid_argument, one
// outside int64 std::out_of_range, each "Invalid npy shape: " + path + ": dimension
// <its place from 0> is not a number" (or "is outside the 64-bit range"); a shape
// whose value count no vector can hold std::length_error "Oversized npy shape: " +
// path. Data are allocated only once the file is known to hold them.
bool read_npy(const std::string& path, TensorBuffer& out);

}  // namespace quorin::pocket

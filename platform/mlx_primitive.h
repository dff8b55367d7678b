// The base of our MLX operations that run on the CPU only: the stand-in for the
// device kernels the models were written for. They have no GPU evaluation and no
// gradient.
#pragma once

#include <mlx/ops.h>
#include <mlx/primitives.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace quorin::platform {

// One output.
class CpuPrimitive : public mlx::core::UnaryPrimitive {
 public:
  using mlx::core::UnaryPrimitive::UnaryPrimitive;
  void eval_gpu(const std::vector<mlx::core::array>&, mlx::core::array&) override {
    throw std::runtime_error(std::string(name()) + " has no GPU evaluation");
  }
  std::vector<mlx::core::array> vjp(const std::vector<mlx::core::array>&, const std::vector<mlx::core::array>&,
                                    const std::vector<int>&, const std::vector<mlx::core::array>&) override {
    throw std::runtime_error(std::string(name()) + " has no vjp");
  }
};

// Several outputs.
class CpuMultiPrimitive : public mlx::core::Primitive {
 public:
  using mlx::core::Primitive::Primitive;
  void eval_gpu(const std::vector<mlx::core::array>&, std::vector<mlx::core::array>&) override {
    throw std::runtime_error(std::string(name()) + " has no GPU evaluation");
  }
  std::vector<mlx::core::array> vjp(const std::vector<mlx::core::array>&, const std::vector<mlx::core::array>&,
                                    const std::vector<int>&, const std::vector<mlx::core::array>&) override {
    throw std::runtime_error(std::string(name()) + " has no vjp");
  }
};

// `a` itself when it is evaluated and in row order already (loaded weights), else
// a row-ordered copy on `stream`, so a primitive reads its inputs as flat rows.
inline mlx::core::array row_ordered(const mlx::core::array& a, mlx::core::Stream stream) {
  return a.is_available() && a.flags().row_contiguous ? a : mlx::core::contiguous(a, false, stream);
}

}  // namespace quorin::platform

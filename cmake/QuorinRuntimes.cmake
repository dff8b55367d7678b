# Model runtimes from the dependency cache that scripts/install-deps fills
# (scripts/install-runtimes): quorin::mlx, quorin::llama (llama + ggml + mtmd),
# quorin::ort and quorin::litert, plus QUORIN_PYTHON, the cache's interpreter
# that runs the fixture writers in tools/fixtures.
if(DEFINED ENV{QUORIN_DEPS} AND NOT "$ENV{QUORIN_DEPS}" STREQUAL "")
  set(_quorin_deps_default "$ENV{QUORIN_DEPS}")
else()
  set(_quorin_deps_default /opt/quorin-deps)
endif()
set(QUORIN_DEPS "${_quorin_deps_default}" CACHE PATH "Dependency cache filled by scripts/install-deps")

# Programs that link a runtime find it through their RUNPATH (-rpath below), so
# tests run without LD_LIBRARY_PATH.
set(QUORIN_RUNTIMES_MISSING_LEVEL FATAL_ERROR)
macro(_quorin_runtime_missing name what)
  message(${QUORIN_RUNTIMES_MISSING_LEVEL} "Model runtime ${name} is missing from ${QUORIN_DEPS} (${what}): "
    "run scripts/install-deps, or point QUORIN_DEPS at a filled dependency cache.")
endmacro()

# Python with MLX and the fixture writers' tools.
set(QUORIN_PYTHON "${QUORIN_DEPS}/python/bin/python")
if(NOT EXISTS "${QUORIN_PYTHON}")
  _quorin_runtime_missing(python "no ${QUORIN_PYTHON}")
endif()

# MLX: the wheel's own CMake package.
if(NOT TARGET quorin::mlx)
  file(GLOB _quorin_mlx_dirs LIST_DIRECTORIES true "${QUORIN_DEPS}/python/lib/python3*/site-packages/mlx/share/cmake/MLX")
  if(_quorin_mlx_dirs)
    list(GET _quorin_mlx_dirs 0 _quorin_mlx_dir)
    find_package(MLX CONFIG REQUIRED PATHS "${_quorin_mlx_dir}" NO_DEFAULT_PATH)
    add_library(quorin::mlx INTERFACE IMPORTED GLOBAL)
    target_link_libraries(quorin::mlx INTERFACE mlx)
    target_include_directories(quorin::mlx SYSTEM INTERFACE ${MLX_INCLUDE_DIRS})
    get_filename_component(_quorin_mlx_libdir "${MLX_LIBRARY}" DIRECTORY)
    target_link_options(quorin::mlx INTERFACE "LINKER:-rpath,${_quorin_mlx_libdir}")
    # libmlx.so exports a gguf_get_key of its own, and the first library in
    # load order owns that name for the whole process, llama.cpp included:
    # whatever links MLX names ggml's base library before it (nothing here
    # reads GGUF files through MLX).
    if(EXISTS "${QUORIN_DEPS}/llama/lib/libggml-base.so")
      target_link_options(quorin::mlx INTERFACE
        "LINKER:--push-state,--no-as-needed" "${QUORIN_DEPS}/llama/lib/libggml-base.so" "LINKER:--pop-state"
        "LINKER:-rpath,${QUORIN_DEPS}/llama/lib")
    endif()
  else()
    _quorin_runtime_missing(mlx "no MLX wheel in ${QUORIN_DEPS}/python")
  endif()
endif()

# llama.cpp, ggml and mtmd.
if(NOT TARGET quorin::llama)
  set(_quorin_llama "${QUORIN_DEPS}/llama")
  if(EXISTS "${_quorin_llama}/lib/libllama.so" AND EXISTS "${_quorin_llama}/lib/libmtmd.so")
    add_library(quorin::llama INTERFACE IMPORTED GLOBAL)
    target_include_directories(quorin::llama SYSTEM INTERFACE "${_quorin_llama}/include")
    target_link_libraries(quorin::llama INTERFACE
      "${_quorin_llama}/lib/libmtmd.so" "${_quorin_llama}/lib/libllama.so"
      "${_quorin_llama}/lib/libggml.so" "${_quorin_llama}/lib/libggml-base.so")
    target_link_options(quorin::llama INTERFACE "LINKER:-rpath,${_quorin_llama}/lib")
    file(READ "${_quorin_llama}/RELEASE" QUORIN_LLAMA_RELEASE)
    string(STRIP "${QUORIN_LLAMA_RELEASE}" QUORIN_LLAMA_RELEASE)
  else()
    _quorin_runtime_missing(llama.cpp "no libllama.so and libmtmd.so in ${_quorin_llama}/lib")
  endif()
endif()

# ONNX Runtime: the library and ort_c_api.h, its C interface generated at install.
if(NOT TARGET quorin::ort)
  set(_quorin_ort "${QUORIN_DEPS}/onnxruntime")
  if(EXISTS "${_quorin_ort}/lib/libonnxruntime.so.1" AND EXISTS "${_quorin_ort}/include/ort_c_api.h")
    add_library(quorin::ort SHARED IMPORTED GLOBAL)
    set_target_properties(quorin::ort PROPERTIES
      IMPORTED_LOCATION "${_quorin_ort}/lib/libonnxruntime.so.1"
      IMPORTED_SONAME libonnxruntime.so.1
      INTERFACE_INCLUDE_DIRECTORIES "${_quorin_ort}/include")
    target_link_options(quorin::ort INTERFACE "LINKER:-rpath,${_quorin_ort}/lib")
    file(READ "${_quorin_ort}/VERSION" QUORIN_ORT_VERSION)
    string(STRIP "${QUORIN_ORT_VERSION}" QUORIN_ORT_VERSION)
  else()
    _quorin_runtime_missing(onnxruntime "no libonnxruntime.so.1 and ort_c_api.h in ${_quorin_ort}")
  endif()
endif()

# LiteRT: the library from the wheel, the C headers of the same release.
if(NOT TARGET quorin::litert)
  set(_quorin_litert "${QUORIN_DEPS}/litert")
  if(EXISTS "${_quorin_litert}/lib/libLiteRt.so" AND EXISTS "${_quorin_litert}/include/litert/c/litert_compiled_model.h")
    add_library(quorin::litert SHARED IMPORTED GLOBAL)
    set_target_properties(quorin::litert PROPERTIES
      IMPORTED_LOCATION "${_quorin_litert}/lib/libLiteRt.so"
      IMPORTED_SONAME libLiteRt.so
      INTERFACE_INCLUDE_DIRECTORIES "${_quorin_litert}/include")
    target_link_options(quorin::litert INTERFACE "LINKER:-rpath,${_quorin_litert}/lib")
  else()
    _quorin_runtime_missing(litert "no libLiteRt.so and C headers in ${_quorin_litert}")
  endif()
endif()

# libstdc++ 12 offers std::expected only when the compiler announces C++20 concepts in
# full; clang 16 implements what <expected> needs but still reports the older value.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
endif()

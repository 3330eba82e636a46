# With VZ_SANITIZE every target of the project is built with AddressSanitizer and
# UndefinedBehaviorSanitizer; any report aborts the process so that a test fails.
if(VZ_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

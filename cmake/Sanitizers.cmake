# VZ_SANITIZE=ON builds every target of the project with AddressSanitizer and
# UndefinedBehaviorSanitizer; VZ_SANITIZE=thread builds it with ThreadSanitizer instead.
# Any report aborts the process so that a test fails.
if(VZ_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # Tests (and the service processes they start) read this; reports inside third-party
  # libraries are suppressed there, each with its reason.
  set(VZ_TEST_ENVIRONMENT
      "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")
elseif(VZ_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

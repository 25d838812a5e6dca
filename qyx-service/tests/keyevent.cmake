# libFuzzer target for the input-report dispatcher and the profile-file reader (clang only); CI
# runs it briefly on a copy of the seeds. The key-event sources are built into the target so the
# fuzzer sees their coverage.
if(QYX_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(keyevent_dir ${CMAKE_CURRENT_SOURCE_DIR}/../internal/pkg/keyevent)
  add_executable(keyevent_fuzz keyevent_fuzz.cpp
    ${keyevent_dir}/key_tables.cpp ${keyevent_dir}/event_type.cpp ${keyevent_dir}/profile_store.cpp
    ${keyevent_dir}/device_events.cpp ${keyevent_dir}/dispatcher.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/../utils/hexdump.cpp)
  target_include_directories(keyevent_fuzz PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(keyevent_fuzz PRIVATE qyxlib_service)
  target_compile_options(keyevent_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
  target_link_options(keyevent_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
  set_target_properties(keyevent_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/keyevent-fuzz-corpus)
  add_test(NAME keyevent_fuzz
           COMMAND sh -c "rm -rf '${work}' && mkdir -p '${work}' && cp '${CMAKE_CURRENT_SOURCE_DIR}'/keyevent_fuzz_seeds/* '${work}'/ && exec \"$0\" -max_total_time=10 -rss_limit_mb=2048 '${work}'"
                   $<TARGET_FILE:keyevent_fuzz>)
  set_tests_properties(keyevent_fuzz PROPERTIES TIMEOUT 60 LABELS fuzz)
endif()

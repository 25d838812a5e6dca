# libFuzzer target for the input-report dispatcher and the profile-file reader. The key-event
# sources are built into the target so the fuzzer sees their coverage.
set(keyevent_dir ${CMAKE_CURRENT_SOURCE_DIR}/../internal/pkg/keyevent)
qyx_add_fuzzer(NAME keyevent_fuzz
  SOURCES keyevent_fuzz.cpp
    ${keyevent_dir}/key_tables.cpp ${keyevent_dir}/event_type.cpp ${keyevent_dir}/profile_store.cpp
    ${keyevent_dir}/device_events.cpp ${keyevent_dir}/dispatcher.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/../utils/hexdump.cpp
  INCLUDES ${PROJECT_SOURCE_DIR}
  LIBS qyxlib_service
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/keyevent_fuzz_seeds
  SECONDS 10)

# libFuzzer target for the bodies of button assignments, up to the reports and the bindings.
qyx_add_fuzzer(NAME keyevent_assignment_fuzz
  SOURCES keyevent_assignment_fuzz.cpp
    ${keyevent_dir}/key_tables.cpp ${keyevent_dir}/event_type.cpp ${keyevent_dir}/profile_store.cpp
    ${keyevent_dir}/assignment.cpp ${keyevent_dir}/desktop_text.cpp
  INCLUDES ${PROJECT_SOURCE_DIR}
  LIBS qyxlib_service
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/keyevent_assignment_fuzz_seeds
  SECONDS 10)

# The readers of outside text in the desktop actions (web addresses, pactl output, typed text).
qyx_add_fuzzer(NAME desktop_text_fuzz
  SOURCES desktop_text_fuzz.cpp
    ${keyevent_dir}/desktop_text.cpp
    ${PROJECT_SOURCE_DIR}/platform/input/utf8.cpp
  INCLUDES ${PROJECT_SOURCE_DIR}
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/desktop_text_fuzz_seeds
  SECONDS 10)

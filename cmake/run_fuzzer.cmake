# Runs FUZZER for SECONDS (at most RUNS inputs; -1: no limit) on a fresh copy of the seed corpus
# SEEDS in WORK, with the dictionary DICT when one is given; fails on any finding.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus ${WORK}/artifacts)
file(GLOB seeds ${SEEDS}/*)
file(COPY ${seeds} DESTINATION ${WORK}/corpus)
set(dict_option "")
if(DICT)
  set(dict_option -dict=${DICT})
endif()
execute_process(
  COMMAND ${FUZZER} -max_total_time=${SECONDS} -runs=${RUNS} -max_len=4096 -timeout=10
          -rss_limit_mb=2048 ${dict_option} -artifact_prefix=${WORK}/artifacts/ ${WORK}/corpus
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  get_filename_component(name ${FUZZER} NAME)
  message(FATAL_ERROR "${name} found a fault (status ${status}); see ${WORK}/artifacts")
endif()

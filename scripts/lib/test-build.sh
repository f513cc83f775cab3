# Sourced by the test command and its stages: the CMake options of every test
# build. Debug information as line tables only (-g1): enough for backtraces and
# the sanitizers' reports, and a quarter less to compile; the test programs
# themselves are not optimised (the code they test is).
test_build_options=(-DQUV_LINE_TABLES_ONLY=ON -DQUV_UNOPTIMIZED_TESTS=ON)

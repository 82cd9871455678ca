# Random operations against an expected state that survives kills, in plain, crash and fault
# modes.
add_executable(stress stress.cc stress_state.cc stress_read.cc stress_records.cc)
target_include_directories(stress PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(stress PRIVATE varnel varnel_bloom varnel_vfs_vfstest internal_storage_fs
  internal_engine internal_catalog internal_index_manager internal_lease internal_dberr
  internal_storage_db Threads::Threads)
# A short crash run with a few kills, checkpoints, ingestions and level checks, so that the
# program cannot rot between the runs by hand.
add_test(NAME stress_smoke COMMAND stress --mode=crash --seed=1 --duration=15 --kills=60
  --max_kill_ms=500 --keys=1000 --checkpoints=true --ingest=true --check_levels=true)
set_tests_properties(stress_smoke PROPERTIES TIMEOUT 120 LABELS smoke)
# A short fault run, which ends without a kill: a sanitizer build checks the whole of it, the
# program's own teardown too.
add_test(NAME stress_smoke_fault COMMAND stress --mode=fault --seed=2 --duration=8 --keys=500
  --checkpoints=true --ingest=true)
set_tests_properties(stress_smoke_fault PROPERTIES TIMEOUT 120 LABELS smoke)
# The same through the storage layer's file-system layers (log files prepared in advance, paced
# flushes and compactions).
add_test(NAME stress_smoke_storage_layers COMMAND stress --mode=crash --seed=3 --duration=10
  --kills=30 --max_kill_ms=500 --keys=1000 --storage_layers=true)
set_tests_properties(stress_smoke_storage_layers PROPERTIES TIMEOUT 120 LABELS smoke)
# The record layer: records, transactions, leases, indexes and history against a model, with
# two reopens.
add_test(NAME stress_smoke_records COMMAND stress --layer=records --seed=4 --duration=8
  --keys=500 --threads=4 --reopen_every=3)
set_tests_properties(stress_smoke_records PROPERTIES TIMEOUT 120 LABELS smoke)

add_executable(crash_loop crash_loop.cc crash_loop_engine.cc crash_loop_txn.cc crash_loop_rpc.cc
  crash_loop_lease.cc crash_loop_index.cc crash_loop_history.cc crash_loop_import.cc crash_loop_purge.cc)
target_link_libraries(crash_loop PRIVATE varnel varnel_wal varnel_record platform_sync
  internal_engine internal_catalog internal_index_manager internal_lease internal_dberr
  internal_storage_db internal_storage_codec internal_storage_storagepb internal_keys internal_api_wire
  internal_api_grpcapi internal_api_services internal_backup_admin internal_jsonvalue proto_korvane_v1_grpc Threads::Threads)
# The --rpc mode's child.
add_dependencies(crash_loop korvane_rpc_test_server)

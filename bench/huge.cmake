# A huge subscription in the real client against the local panel: sign-in to a painted list of N nodes and a
# full latency test, with the longest stall of the interface thread, the time to the list and the memory.
if(TARGET vabrix)
  add_executable(huge_subscription_bench ${CMAKE_CURRENT_LIST_DIR}/HugeSubscriptionBench.cpp)
  target_link_libraries(huge_subscription_bench PRIVATE Qt6::Core Qt6::Network)
  target_compile_definitions(huge_subscription_bench PRIVATE
    VABRIX_EXECUTABLE="$<TARGET_FILE:vabrix>"
    VABRIX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(huge_subscription_bench vabrix)
endif()

# Libraries of the platform layer beyond the system's own: libcurl carries the request
# transport's HTTP exchanges on Linux (WinHTTP does on Windows).
if(NOT WIN32)
  find_package(CURL REQUIRED)
  target_link_libraries(belvanto_platform PUBLIC CURL::libcurl)
endif()

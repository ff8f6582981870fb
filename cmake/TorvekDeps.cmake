# Every third-party dependency is found here once; areas link the imported targets.
list(PREPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR})
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(OpenCV 4 REQUIRED COMPONENTS core imgproc)
find_package(CLI11 CONFIG QUIET)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(PCAP REQUIRED IMPORTED_TARGET libpcap)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)

add_library(OpenCV::opencv INTERFACE IMPORTED)
set_target_properties(OpenCV::opencv PROPERTIES INTERFACE_LINK_LIBRARIES "${OpenCV_LIBS}")

# ONNX Runtime comes unpacked from its npm package by scripts/setup.
set(TORVEK_THIRD_PARTY ${PROJECT_SOURCE_DIR}/third_party CACHE PATH "Folder filled by scripts/setup")
set(ORT_ROOT ${TORVEK_THIRD_PARTY}/onnxruntime)
if(EXISTS ${ORT_ROOT}/lib/libonnxruntime.so AND EXISTS ${ORT_ROOT}/include/onnxruntime_cxx_api.h)
  add_library(onnxruntime::onnxruntime SHARED IMPORTED)
  set_target_properties(onnxruntime::onnxruntime PROPERTIES
    IMPORTED_LOCATION ${ORT_ROOT}/lib/libonnxruntime.so
    IMPORTED_SONAME libonnxruntime.so.1
    INTERFACE_INCLUDE_DIRECTORIES ${ORT_ROOT}/include)
  set(TORVEK_HAVE_ORT ON)
else()
  message(FATAL_ERROR "ONNX Runtime is missing under ${ORT_ROOT}: run scripts/setup")
endif()

# Test frames and the quest command line's OCR smoke check draw their
# Korean text with FreeType.
find_package(Freetype REQUIRED)
if(TORVEK_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(TORVEK_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# nlohmann-json (headers only), the JSON of the settings file.
source_package=nlohmann-json3
needs=(include/nlohmann/json.hpp share/pkgconfig/nlohmann_json.pc share/cmake/nlohmann_json/nlohmann_jsonConfig.cmake)
build() {
  cmake_build . -DJSON_BuildTests=OFF -DJSON_Install=ON
}

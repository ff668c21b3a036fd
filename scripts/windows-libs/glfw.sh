# GLFW, the window, its input and its OpenGL context.
source_package=glfw3
needs=(include/GLFW/glfw3.h lib/pkgconfig/glfw3.pc)
[ "$link" = static ] && needs+=(lib/libglfw3.a) || needs+=(lib/libglfw3.dll.a bin/glfw3.dll)
build() {
  cmake_build . -DGLFW_BUILD_EXAMPLES=OFF -DGLFW_BUILD_TESTS=OFF -DGLFW_BUILD_DOCS=OFF
  # Its import library is libglfw3dll.a, where glfw3.pc says -lglfw3: a copy under the name -l finds
  # (its CMake package file names the original).
  if [ "$link" = shared ]; then
    cp "$prefix/lib/libglfw3dll.a" "$prefix/lib/libglfw3.dll.a"
    grep -q -- '-lglfw3' "$prefix/lib/pkgconfig/glfw3.pc"
  fi
}

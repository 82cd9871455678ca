// Program entry. The server is assembled from its subsystems as they are built; until then the
// program reports what it is and exits.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  const char* data_dir = "data";
  for (int i = 1; i + 1 < argc; i++) {
    if (std::strcmp(argv[i], "-data-dir") == 0) data_dir = argv[i + 1];
  }
  std::printf("korvane: the server is not assembled yet (data directory %s); nothing to serve\n",
              data_dir);
  return 0;
}

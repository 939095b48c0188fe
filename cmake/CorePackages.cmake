# The packages brindlecove_core (src/core) links against. Included by the main build and by
# the fuzz targets' own project, so that both find the same ones.
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(Threads REQUIRED)
find_package(date CONFIG REQUIRED)
find_package(EXPAT REQUIRED)

#!/usr/bin/env bash
# What a C++ project does with the kernels: build them with docs/cpp.md's commands as if
# neither Python, pybind11 nor GoogleTest were installed (a lookup of Python or pybind11
# fails the configuration, GoogleTest is not found, so no native tests), install them into
# a scratch prefix, and build and run the example consumer there, once through
# find_package and once with the plain pkg-config command line.
#
# usage: tests/packaging/check_cpp_package.sh OUT   (run from the checkout, in the
# development environment; OUT is a scratch folder)
set -euo pipefail

out=$1
prefix=$out/prefix

# Runs a step quietly; shows its output only when it fails.
quietly() {
	"$@" >"$out/step.log" 2>&1 || {
		cat "$out/step.log" >&2
		return 1
	}
}

project_version() {
	python3.15 -c 'import tomllib; print(tomllib.load(open("pyproject.toml", "rb"))["project"]["version"])'
}

# A first configuration, as a user's is (a kept cache would keep earlier choices).
rm -rf "$prefix" "$out/example" "$out/kernels/CMakeCache.txt" "$out/kernels/mrv_math_tests"
mkdir -p "$out/example"
# No build type: docs/cpp.md's own commands, which must still give an optimised library.
quietly cmake -S . -B "$out/kernels" -G Ninja -DCORVALIN_WERROR=ON -DCORVALIN_PYTHON=OFF \
	-DCMAKE_DISABLE_FIND_PACKAGE_Python=ON -DCMAKE_DISABLE_FIND_PACKAGE_pybind11=ON \
	-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$out/kernels/CMakeCache.txt" || {
	echo "a build without CMAKE_BUILD_TYPE is not a Release build" >&2
	exit 1
}
grep -q 'GoogleTest not found: the native tests are not built' "$out/step.log" || {
	echo "configuring without GoogleTest does not say that the native tests are left out" >&2
	exit 1
}
quietly cmake --build "$out/kernels"
[ ! -e "$out/kernels/mrv_math_tests" ] || {
	echo "the native tests were built without GoogleTest" >&2
	exit 1
}
quietly cmake --install "$out/kernels" --prefix "$prefix"

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
version=$(project_version)
[ "$(pkg-config --modversion morvane)" = "$version" ] || {
	echo "the C++ package is not version $version" >&2
	exit 1
}
# Only the public headers are installed: the distributed solve's where it was built.
expected_headers=./morvane/mrv_math.hpp
if [ -f "$prefix/lib/libmorvane_dist.a" ]; then
	expected_headers=$(printf '%s\n' ./morvane/mrv_dist.hpp ./morvane/mrv_math.hpp)
fi
headers=$(cd "$prefix/include" && find . -type f | sort)
[ "$headers" = "$expected_headers" ] || {
	printf 'installed headers other than %s:\n%s\n' "$expected_headers" "$headers" >&2
	exit 1
}

# A consumer of the kernels alone needs no MPI, even where the distributed solve was installed.
quietly cmake -S examples/cpp -B "$out/example/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
	-DCMAKE_DISABLE_FIND_PACKAGE_MPI=ON
quietly cmake --build "$out/example/cmake"
echo "find_package: $("$out/example/cmake/morvane_example")"

# shellcheck disable=SC2046 # pkg-config's flags are meant to be split into words
g++ -std=c++20 examples/cpp/main.cpp $(pkg-config --cflags --libs morvane) -o "$out/example/pkg-config"
echo "pkg-config:   $("$out/example/pkg-config")"

# The distributed solve's package, where it was built: an MPI program through find_package
# (run on three processes, a 1 x 3 grid) and through pkg-config (run as a single process,
# MPI's singleton start).
if [ -f "$prefix/lib/libmorvane_dist.a" ]; then
	mapfile -t mpi_settings < <(sed -e 's/#.*//' -e '/^$/d' tests/mpi/mpi.env)
	mpi_env=(env "${mpi_settings[@]}")
	quietly cmake -S examples/cpp_mpi -B "$out/example/cmake-mpi" -G Ninja -DCMAKE_PREFIX_PATH="$prefix"
	quietly cmake --build "$out/example/cmake-mpi"
	echo "find_package, morvane::dist: $("${mpi_env[@]}" OPENBLAS_NUM_THREADS=1 timeout 120 \
		mpirun --oversubscribe -np 3 "$out/example/cmake-mpi/morvane_dist_example")"
	# shellcheck disable=SC2046
	g++ -std=c++20 examples/cpp_mpi/main.cpp $(pkg-config --cflags --libs morvane-dist) \
		-o "$out/example/pkg-config-mpi"
	echo "pkg-config, morvane-dist:    $("${mpi_env[@]}" "$out/example/pkg-config-mpi")"
fi

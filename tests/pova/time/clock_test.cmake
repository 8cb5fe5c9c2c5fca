# The time helpers are inline in the header: the test steers the monotonic
# timer they read through the linker instead of a seam in the header.
target_link_options(pova_clock_test PRIVATE -Wl,--wrap=tuzTimer)

// The output backends, one row each. output_open plays through the first row
// whose record takes the -o name (standard output takes "-", the sound
// device any other name), and -l lists the devices of every row. A new
// output is its source file, which defines its `const OutputBackend`, and
// one row here.
//
// QUORVEL_OUTPUT(record)
//
// No include guard: each includer defines the macro first.
QUORVEL_OUTPUT(STDOUT_BACKEND)
QUORVEL_OUTPUT(DEVICE_BACKEND)

// The codecs, one row each, in the order they register: without -c, the
// order the server is told them in. A new codec is its source file, which
// defines its `CodecPtr register_...()` (an entry with a state of its own,
// see codec_make), and one row here; the row declares that function and
// gives the registry its slot. Nothing else in the program lists the codecs.
//
// QUORVEL_CODEC(letter, name, alias, listed, fallback, register)
//   letter    the server's format letter, the entry's id
//   name      its -c / -e name
//   alias     the name of this codec alone where `name` has a choice, or nullptr
//   listed    its place among the names the usage text lists
//   fallback  considered only when the row before registered nothing
// QUORVEL_CODEC_NOT_BUILT(letter, name, alias, listed, fallback): a row whose
// codec this program was built without.
//
// No include guard: each includer defines both macros first.
QUORVEL_CODEC('d', "dsd", nullptr, 8, false, register_dsd)
QUORVEL_CODEC('l', "alac", nullptr, 6, false, register_alac)
QUORVEL_CODEC('w', "wma", nullptr, 5, false, register_wma)
QUORVEL_CODEC('a', "aac", nullptr, 4, false, register_faad)
QUORVEL_CODEC('o', "ogg", nullptr, 3, false, register_vorbis)
QUORVEL_CODEC('u', "ops", nullptr, 7, false, register_opus)
QUORVEL_CODEC('f', "flac", nullptr, 0, false, register_flac)
QUORVEL_CODEC('p', "pcm", nullptr, 1, false, register_pcm)
// One MP3 codec at most: mad unless it is ruled out or not built in, then mpg123.
#ifndef QUORVEL_NO_MAD
QUORVEL_CODEC('m', "mp3", "mad", 2, false, register_mad)
#else
QUORVEL_CODEC_NOT_BUILT('m', "mp3", "mad", 2, false)
#endif
QUORVEL_CODEC('m', "mp3", "mpg", 2, true, register_mpg)

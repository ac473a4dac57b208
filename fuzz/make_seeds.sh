#!/usr/bin/env bash
# Seeds for the fuzz targets, made with the Debian encoders: bash make_seeds.sh OUTDIR
# Each target's directory gets short real files behind the target's own
# option bytes. A missing encoder only leaves its seeds out.
set -uo pipefail
out=${1:?usage: make_seeds.sh OUTDIR}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

have() { command -v "$1" >/dev/null 2>&1; }
quiet() { "$@" >/dev/null 2>&1; }

# Short test signals: 0.1 s of a tone, stereo and mono.
if have sox; then
  quiet sox -n -r 44100 -c 2 -b 16 "$work/st.wav" synth 0.1 sine 440 sine 660
  quiet sox -n -r 22050 -c 1 -b 16 "$work/mono.wav" synth 0.1 sine 440
  quiet sox -n -r 48000 -c 2 -b 24 "$work/st24.wav" synth 0.05 sine 1000
  quiet sox -n -r 44100 -c 2 -b 16 "$work/st.aiff" synth 0.05 sine 440
  quiet sox -n -r 44100 -c 2 -b 8 -e unsigned "$work/u8.wav" synth 0.05 sine 440
elif have ffmpeg; then
  quiet ffmpeg -nostdin -f lavfi -i "sine=f=440:d=0.1" -ac 2 -ar 44100 "$work/st.wav"
  quiet ffmpeg -nostdin -f lavfi -i "sine=f=440:d=0.1" -ac 1 -ar 22050 "$work/mono.wav"
fi
src="$work/st.wav"
[ -f "$src" ] || { echo "make_seeds: no encoder for the test signal" >&2; touch "$out/stamp"; exit 0; }

enc() {  # enc NAME COMMAND... : runs the encoder, the output named NAME in $work
  local name=$1; shift
  quiet "$@" || rm -f "$work/$name"
}
have flac && enc st.flac flac -s -f -o "$work/st.flac" "$src"
have flac && enc st.oga flac -s -f --ogg -o "$work/st.oga" "$src"
have lame && enc st.mp3 lame --quiet -b 64 --tt fuzz --id3v2-only "$src" "$work/st.mp3"
have lame && enc mono.mp3 lame --quiet -V 9 "$work/mono.wav" "$work/mono.mp3"
have oggenc && enc st.ogg oggenc -Q -q 0 -o "$work/st.ogg" "$src"
have opusenc && enc st.opus opusenc --quiet --bitrate 16 "$src" "$work/st.opus"
if have ffmpeg; then
  enc st.aac ffmpeg -nostdin -y -i "$src" -c:a aac -b:a 32k -f adts "$work/st.aac"
  enc st.m4a ffmpeg -nostdin -y -i "$src" -c:a aac -b:a 32k -movflags +faststart "$work/st.m4a"
  enc alac.m4a ffmpeg -nostdin -y -i "$src" -c:a alac -movflags +faststart "$work/alac.m4a"
  # Without faststart: the index follows the audio.
  enc st-last.m4a ffmpeg -nostdin -y -i "$src" -c:a aac -b:a 32k "$work/st-last.m4a"
  enc alac-last.m4a ffmpeg -nostdin -y -i "$src" -c:a alac "$work/alac-last.m4a"
  enc st.wma ffmpeg -nostdin -y -i "$src" -c:a wmav2 -b:a 32k "$work/st.wma"
fi

python3 - "$out" "$work" <<'EOF'
import os, struct, sys
out, work = sys.argv[1], sys.argv[2]

def read(name):
    p = os.path.join(work, name)
    return open(p, 'rb').read() if os.path.exists(p) else None

def put(target, name, data):
    if data is None:
        return
    d = os.path.join(out, target)
    os.makedirs(d, exist_ok=True)
    open(os.path.join(d, name), 'wb').write(data)

# Codec targets: [options][size][rate][channels][endianness] + stream.
# Options bit 0: network stream; bits 1-3: feed chunk (0 all, 3 = 64 bytes);
# bit 5: pieces of random sizes up to the chunk; bit 6: stalls between pieces.
def codec(target, name, fmt, data, opts=(0x00, 0x07, 0x06, 0x67)):
    if data is None:
        return
    for o in opts:
        put(target, '%s-%02x' % (name, o), bytes([o]) + fmt + data)

wav = read('st.wav')
if wav:
    codec('codec_pcm_fuzz', 'wav', b'1321', wav)
    codec('codec_pcm_fuzz', 'raw', b'1321', wav[44:], opts=(0x01, 0x07))
    codec('codec_pcm_fuzz', 'wav-net', b'1321', wav, opts=(0x11,))
for n in ('mono.wav', 'st24.wav', 'u8.wav', 'st.aiff'):
    codec('codec_pcm_fuzz', n, b'1321', read(n), opts=(0x00,))
codec('codec_flac_fuzz', 'flac', b'f???', read('st.flac'))
codec('codec_flac_fuzz', 'ogg-flac', b'o???', read('st.oga'))
for t in ('codec_mad_fuzz', 'codec_mpg_fuzz'):
    codec(t, 'mp3', b'????', read('st.mp3'))
    codec(t, 'mono-vbr', b'????', read('mono.mp3'))
codec('codec_aac_fuzz', 'adts', b'2???', read('st.aac'))
codec('codec_aac_fuzz', 'mp4', b'6???', read('st.m4a'))
codec('codec_vorbis_fuzz', 'ogg', b'????', read('st.ogg'))
codec('codec_opus_fuzz', 'opus', b'????', read('st.opus'))
codec('codec_alac_fuzz', 'alac', b'????', read('alac.m4a'))

# ASF wrapped in header and data chunks: "$H" with the ASF header, then one
# "$D" per data packet. Chunk: type (2, LE), length (2, LE, payload + 8), 8
# bytes of sequence and flags.
def chunk(kind, payload, seq):
    return struct.pack('<HHIHH', kind, len(payload) + 8, seq, 0, len(payload) + 8) + payload

def asf_chunked(asf):
    # The ASF header object's size is at offset 16; packets follow the 50-byte
    # data object header. The packet size comes from the file properties.
    hsize = struct.unpack_from('<Q', asf, 16)[0]
    fp = asf.find(bytes([0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11]))
    packet = struct.unpack_from('<I', asf, fp + 92)[0] if fp >= 0 else 0
    data = asf[hsize + 50:]
    res = chunk(0x4824, asf[:hsize + 50], 0)
    seq = 1
    while packet and data and seq < 8:
        res += chunk(0x4424, data[:packet], seq)
        data = data[packet:]
        seq += 1
    return res

wma = read('st.wma')
if wma:
    codec('codec_wma_fuzz', 'asf', b'0\x01??', wma)
    chunked = asf_chunked(wma)
    codec('codec_wma_fuzz', 'chunked', b'1\x01??', chunked, opts=(0x01, 0x07))
    put('asf_chunk_fuzz', 'chunked-ended', bytes([0, 3, 1]) + chunked)
    put('asf_chunk_fuzz', 'chunked-wrap', bytes([1, 7, 0]) + chunked)

# DSD files: a few hundred bytes per channel of an alternating pattern.
def dsf(channels=2, block=256, lsb=False):
    blocks = 2
    body = b''.join(bytes([0x69 if c == 0 else 0x96]) * block for _ in range(blocks) for c in range(channels))
    fmt = struct.pack('<4sQIIIIIIQII', b'fmt ', 52, 1, 0, 2, channels, 2822400, 1 if lsb else 8,
                      blocks * block * 8, block, 0)
    data = struct.pack('<4sQ', b'data', 12 + len(body)) + body
    head = struct.pack('<4sQQQ', b'DSD ', 28, 28 + len(fmt) + len(data), 0)
    return head + fmt + data

def dff(channels=2, nbytes=512):
    body = bytes([0x69, 0x96] * (nbytes * channels // 2))
    fs = struct.pack('>4sQI', b'FS  ', 4, 2822400)
    chnl = struct.pack('>4sQH', b'CHNL', 2 + 4 * channels, channels) + b'SLFTSRGT'[:4 * channels]
    prop = struct.pack('>4sQ4s', b'PROP', 4 + len(fs) + len(chnl), b'SND ') + fs + chnl
    fver = struct.pack('>4sQI', b'FVER', 4, 0x01050000)
    dsd = struct.pack('>4sQ', b'DSD ', len(body)) + body
    inner = b'DSD ' + fver + prop + dsd
    return struct.pack('>4sQ', b'FRM8', len(inner)) + inner

for name, data in (('dsf', dsf()), ('dsf-lsb', dsf(lsb=True)), ('dsf-mono', dsf(channels=1)), ('dff', dff())):
    codec('codec_dsd_fuzz', name, b'????', data, opts=(0x00, 0x07))
    put('dsd_header_fuzz', name, bytes([0]) + data[:200])
put('dsd_header_fuzz', 'dff-wrap', bytes([5]) + dff()[:200])

# Header readers: [ring offset] (+ flags and format for WAV/AIFF) + the file.
for n in ('st.wav', 'st24.wav', 'u8.wav', 'st.aiff', 'mono.wav'):
    d = read(n)
    if d:
        put('wav_aiff_header_fuzz', n, bytes([0, 1]) + b'1321' + d[:256])
        put('wav_aiff_header_fuzz', n + '-wrap', bytes([1, 1]) + b'1321' + d[:256])
for n in ('st.m4a', 'alac.m4a', 'st-last.m4a', 'alac-last.m4a'):
    d = read(n)
    if d:
        put('mp4_box_fuzz', n, bytes([0]) + d)
        put('mp4_box_fuzz', n + '-wrap', bytes([3]) + d)
for n in ('st.mp3', 'mono.mp3'):
    d = read(n)
    if d:
        put('mpeg_tags_fuzz', n, bytes([0]) + d[:2048])
EOF

# The hand-made seeds committed with the targets.
for d in "$here"/corpus/*/; do
  t=$(basename "$d")
  mkdir -p "$out/$t"
  cp -f "$d"* "$out/$t/" 2>/dev/null || true
done
touch "$out/stamp"

#!/bin/sh
# Makes the files of the Windows listening test on the build machine, where the real FFmpeg
# and Python run: a stand-in model folder and the two-tone test audio as the job's decoding
# command writes it to standard output (the Windows test's stand-in FFmpeg replays these
# bytes). Names hold a space and a non-ASCII letter, so that the Windows command line and
# the wide-character paths are tested with them.
# Usage: make_windows_fixtures.sh FOLDER
set -eu
folder=$1
here=$(dirname "$0")
rm -rf "$folder"
mkdir -p "$folder/model é"
/usr/bin/python3 "$here/make_models.py" "$folder/model é"
# 440 Hz from 1.0 s to 2.0 s and 880 Hz from 3.0 s to 4.5 s, in 5 s of audio.
tones='aevalsrc=0.4*between(t\,1\,2)*sin(2*PI*440*t)+0.4*between(t\,3\,4.5)*sin(2*PI*880*t):s=44100:d=5'
ffmpeg -y -hide_banner -loglevel error -f lavfi -i "$tones" -c:a pcm_s16le "$folder/source.wav"
# The job's own decoding arguments (hearing.cpp), the output taken from the pipe.
ffmpeg -hide_banner -loglevel error -nostdin -i "$folder/source.wav" -vn -ac 1 -ar 44100 -c:a pcm_s16le \
  -f wav pipe:1 >"$folder/two tones é.wav"
rm "$folder/source.wav"

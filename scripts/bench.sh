#!/usr/bin/env bash
# Builds and runs the benchmarks; each prints its figures.
#   scripts/bench.sh                 # all of them
#   scripts/bench.sh ws printers     # only those named
#
#   ws        the WebSocket server with the real dispatcher beside a bare
#             Beast TLS echo server, in the same run: ping round trips alone
#             and beside a stalled page, requests/s and server CPU per
#             request (8 connections x 16 in flight), 256 MiB and 1 GiB
#             uploads, threads and memory with 1,000 idle sockets and with
#             200 half-open TLS handshakes. Servers on CPU 0, the measuring
#             client on CPU 1 (each pinned with taskset); about a minute
#   printers  "printers_list" and "printers_complete_list" (levels 0 and 1)
#             over TLS through the whole service, with 2 and with 200 queues
#             on a private CUPS server (targets: 100 ms and 2 s)
#   jobs      delay from a job's creation in CUPS to its first and its final
#             status message on the WebSocket, through the print job watcher
#   print     print jobs through the whole service: package received to
#             "Parsing OK" (1 MiB raw, 256 MiB ZIP) and to the CUPS job, the
#             service's peak memory growth during the 256 MiB ZIP job, and a
#             second page's ping p50/p99 while 200 large pictures print, with
#             the print thread's time per picture page; a few minutes
#   pictures  print-thread time per picture page: 20 pictures of 3000 x 2000
#             (JPEG) drawn on A4 and sent to a private CUPS server's office
#             printer, one after another; and the decoding time alone
#   pdf       PDF files with print options: a 10-page PDF package to the CUPS
#             job holding its first page (target 300 ms); pages/s of a
#             100-page text PDF and a 20-page PDF with pictures beside
#             pdftocairo -pdf in the same run (target ratio 1.0); the
#             service's peak memory growth for a 50 MiB PDF
#   wtxt      laid-out text: pages/s of a 500-page justified (and a
#             left-aligned) text file from the job file to the whole document
#             handed to CUPS, and the size of that PDF per page
#   office    office documents through LibreOffice: a 10-page .docx from the
#             job file to its CUPS job, the first job (no LibreOffice profile
#             yet) and repeated jobs (target under 1.5 s), and a ".wdoc" with a
#             range and 2 copies; each split into conversion and printing
#   html      HTML documents through Chromium and the whole service: the first
#             job after start, warm one-page receipts (target median under
#             300 ms), pages/s of a 50-page report, the service's memory
#             growth (target under 16 MiB)
#   parse     request parsing: a 16 MiB request of the worst shapes the
#             bounds allow (arrays of 100,000 numbers, objects of 1,000
#             members, nesting 255 deep), alone and through the whole
#             service, and another page's ping p50/p99/max meanwhile (4 such
#             requests in flight; target p99 under 50 ms)
#   devices   a serial session's round trip page -> device -> page through a
#             pseudo-terminal (p50, p99), and a 150 dpi A4 colour scan with
#             SANE's test backend from the request to the last byte of the
#             JPEG at the page, with the share spent encoding
#   destinations  two CUPS queues printing 100 pictures each, one after
#             another and side by side (target at least 1.6 times faster on
#             2 cores): the service and CUPS on CPUs 0 and 1, the two pages
#             on CPUs 2 and 3 (as two browsers); raw queues whose device is /dev/null, then the same
#             with two PDF printers' queues (CUPS converts each job); a
#             minute or two
set -euo pipefail
cd "$(dirname "$0")/.."
names=("$@")
[ ${#names[@]} -gt 0 ] || names=(ws parse printers jobs print pictures pdf wtxt office html devices destinations)

declare -A target=([ws]=ws_bench [parse]=parse_bench [printers]=printers_bench [jobs]=job_status_latency [print]=print_bench [pictures]=pictures_bench [pdf]=pdf_bench [wtxt]=wtxt_bench [office]=office_bench [html]=html_bench [devices]=devices_bench [destinations]=destinations_bench)
targets=()
for n in "${names[@]}"; do
  [ -n "${target[$n]:-}" ] || { echo "unknown benchmark: $n (ws, parse, printers, jobs, print, pictures, pdf, wtxt, office, html, devices, destinations)" >&2; exit 2; }
  targets+=("${target[$n]}")
done

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target "${targets[@]}"
# The benchmarks never reach the machine's own printers.
unset PRINTER LPDEST
for n in "${names[@]}"; do
  echo "== $n ($(uptime))"
  case $n in
    ws) taskset -c 1 build/bench/ws_bench --server-cpu 0 ;;
    destinations)
      for q in raw pdf; do build/bench/destinations_bench --queues $q --service-cpus 0,1 --pages-cpu 2,3; done ;;
    *) "build/bench/${target[$n]}" ;;
  esac
done

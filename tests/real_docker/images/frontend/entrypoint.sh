#!/bin/sh
# Stand-in for the vemra frontend: a static page on port 80.
httpd -f -p 80 -h /srv/www &
trap 'kill $!; exit 0' TERM INT
wait

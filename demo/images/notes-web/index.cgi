#!/bin/sh
# The notes page, run by BusyBox httpd for "/": GET lists the notes, newest
# first, with a form; POST stores the form's note and sends the browser back
# to the list. The notes live in the key-value store at $DB_HOST:$DB_PORT.

store() {
  printf '%s\n' "$1" | nc "$DB_HOST" "$DB_PORT" 2>/dev/null
}

html() {
  sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g' -e 's/"/\&quot;/g'
}

unavailable() {
  printf 'Status: 503 Service Unavailable\r\nContent-Type: text/plain\r\n\r\n'
  echo 'The note store does not answer.'
  exit 0
}

if [ "$REQUEST_METHOD" = POST ]; then
  length=${CONTENT_LENGTH:-0}
  case $length in '' | *[!0-9]*) length=0 ;; esac
  [ "$length" -le 65536 ] || length=65536
  body=$(head -c "$length")
  field=$(printf '%s' "$body" | tr '&' '\n' | sed -n 's/^note=//p' | head -n 1)
  # Form decoding ("+" and %XX), then one line without control characters.
  note=$(httpd -d "$field" | tr -d '\000-\037')
  if [ -n "$note" ]; then
    [ "$(store "SET $(date +%s)-$$ $note")" = OK ] || unavailable
  fi
  printf 'Status: 303 See Other\r\nLocation: /\r\n\r\n'
  exit 0
fi

notes=$(store LIST)
case $notes in *END) ;; *) unavailable ;; esac

printf 'Content-Type: text/html; charset=utf-8\r\n\r\n'
echo '<!doctype html>'
echo '<meta charset="utf-8"><title>Demo Notes</title>'
echo '<h1>Notes</h1>'
echo '<form method="post" action="/"><input name="note" size="40" autofocus> <button>Add</button></form>'
echo '<ul>'
printf '%s\n' "$notes" | grep -v '^END$' | sort -r | while IFS= read -r entry; do
  printf '<li>%s</li>\n' "$(printf '%s' "${entry#* }" | html)"
done
echo '</ul>'

# Peer of the HTTP/1 benchmark: http_parser.
target_link_libraries(${name} PRIVATE http_parser)

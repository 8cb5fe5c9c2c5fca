#!/usr/bin/env python3
"""An OAuth2 provider for the client's tests, over HTTPS with a test CA made
by `openssl req`. It runs until its standard input closes.

    mock_provider.py DIR     (writes DIR/ca.pem; prints "PORT n" when ready)

Clients: "web-app" with secret "s3cret pass/+" (body or Basic auth) and
"public-app" without secret. Endpoints:

  GET  /authorize           records its parameters, redirects to redirect_uri
                            with code and state
  POST /token[/MODE]        authorization_code (redirect_uri, client, PKCE S256
                            checked) and refresh_token grants; MODE "empty500"
                            answers 500 without body, "notype" leaves out
                            token_type; refusals are RFC 6749 section 5.2
                            error objects (error, error_description,
                            error_uri) with 400, or 401 for invalid_client
  GET  /expire?refresh_token=T
                            makes the refresh token expired
  GET  /wechat/authorize, /wechat/token, /wechat/refresh, /wechat/userinfo
                            the WeChat-style GET forms; errors as {"errcode"}
  GET  /userinfo            the user for a Bearer access token, else 401
  GET  /userinfo/array      a JSON array
  GET  /jwks                a key-set document
  GET  /log                 what /authorize and /token received, as JSON

Refresh answers depend only on the refresh token, so posting the same form
twice gets the same answer.
"""
import base64
import hashlib
import http.server
import json
import os
import secrets
import ssl
import subprocess
import sys
import threading
import urllib.parse

CLIENTS = {'web-app': 's3cret pass/+', 'public-app': None, 'wx-app': 'wx secret'}
USER = {'sub': 'u-1', 'name': 'Ada Lovelace', 'email': 'ada@example.com'}
KEYS = {'keys': [{'kty': 'EC', 'crv': 'P-256', 'kid': 'k1', 'use': 'sig',
                  'x': 'f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU',
                  'y': 'x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0'}]}


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b'=').decode()


def make_certificates(d):
    def run(*args):
        subprocess.run(args, check=True, capture_output=True)
    ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes']
    run('openssl', 'req', '-x509', *ec, '-keyout', f'{d}/ca.key', '-out', f'{d}/ca.pem', '-days', '2',
        '-subj', '/CN=plov test CA', '-addext', 'basicConstraints=critical,CA:TRUE',
        '-addext', 'keyUsage=critical,keyCertSign,cRLSign')
    run('openssl', 'req', *ec, '-keyout', f'{d}/server.key', '-out', f'{d}/server.csr', '-subj', '/CN=localhost')
    with open(f'{d}/server.ext', 'w') as f:
        f.write('basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n'
                'subjectAltName=DNS:localhost,IP:127.0.0.1\n')
    run('openssl', 'x509', '-req', '-in', f'{d}/server.csr', '-CA', f'{d}/ca.pem', '-CAkey', f'{d}/ca.key',
        '-CAcreateserial', '-days', '2', '-extfile', f'{d}/server.ext', '-out', f'{d}/server.pem')


# RFC 6749 section 5.2: the characters error and error_description may hold.
NQSCHAR = set(chr(c) for c in range(0x20, 0x7F)) - {'"', '\\'}
ERROR_URI = 'https://provider.example/errors/'


class State:
    lock = threading.Lock()
    codes = {}      # code -> the authorize request's parameters
    used = set()    # codes already exchanged
    expired = set() # refresh tokens past their lifetime
    access = {}     # access token -> subject
    refresh = {}    # refresh token -> client id
    wechat = {}     # access token -> openid
    log = {'authorize': [], 'token': []}


def issue(client, params, with_type=True):
    at, rt = 'at-' + secrets.token_urlsafe(12), 'rt-' + secrets.token_urlsafe(12)
    State.access[at] = USER['sub']
    State.refresh[rt] = client
    body = {'access_token': at, 'expires_in': 3600, 'refresh_token': rt, 'scope': params.get('scope', '')}
    if with_type:
        body['token_type'] = 'Bearer'
    if params.get('nonce'):
        claims = {'iss': 'https://127.0.0.1', 'sub': USER['sub'], 'aud': client, 'nonce': params['nonce']}
        body['id_token'] = '.'.join([b64url(b'{"alg":"none"}'), b64url(json.dumps(claims).encode()), ''])
    return body


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def reply(self, status, body=None, headers=()):
        data = b'' if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if body is not None:
            self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(data)))
        self.send_header('Connection', 'close')
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def refuse(self, error, description, status=400):
        """A token endpoint refusal exactly as section 5.2 lays it out."""
        assert error and set(error) <= NQSCHAR - {' '} and set(description) <= NQSCHAR
        headers = [('Cache-Control', 'no-store'), ('Pragma', 'no-cache')]
        if status == 401 and self.headers.get('Authorization', '').startswith('Basic '):
            headers.append(('WWW-Authenticate', 'Basic realm="token"'))
        self.reply(status, {'error': error, 'error_description': description, 'error_uri': ERROR_URI + error},
                   headers)

    def query(self):
        url = urllib.parse.urlsplit(self.path)
        return url.path, dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))

    def do_GET(self):
        path, q = self.query()
        with State.lock:
            if path in ('/authorize', '/wechat/authorize'):
                return self.authorize(path, q)
            if path == '/wechat/token':
                return self.wechat_token(q)
            if path == '/wechat/refresh':
                return self.wechat_refresh(q)
            if path == '/wechat/userinfo':
                if State.wechat.get(q.get('access_token')) == q.get('openid'):
                    return self.reply(200, {'openid': q['openid'], 'nickname': 'Ada'})
                return self.reply(200, {'errcode': 40001, 'errmsg': 'invalid credential'})
            if path == '/userinfo':
                auth = self.headers.get('Authorization', '')
                if auth.startswith('Bearer ') and auth[7:] in State.access:
                    return self.reply(200, USER)
                return self.reply(401, {'error': 'invalid_token'})
            if path == '/userinfo/array':
                return self.reply(200, [USER])
            if path == '/jwks':
                return self.reply(200, KEYS)
            if path == '/log':
                return self.reply(200, State.log)
            if path == '/expire':
                State.expired.add(q.get('refresh_token'))
                return self.reply(204)
        self.reply(404, {'error': 'not_found'})

    def authorize(self, path, q):
        State.log['authorize'].append(q)
        client = q.get('appid') if path.startswith('/wechat') else q.get('client_id')
        if q.get('response_type') != 'code' or client not in CLIENTS or not q.get('redirect_uri'):
            return self.reply(400, {'error': 'invalid_request'})
        code = 'c-' + secrets.token_urlsafe(12)
        State.codes[code] = dict(q, client=client)
        target = q['redirect_uri']
        target += ('&' if '?' in target else '?') + urllib.parse.urlencode({'code': code, 'state': q.get('state', '')})
        self.reply(302, None, [('Location', target)])

    def client_auth(self, form):
        auth = self.headers.get('Authorization')
        if auth:
            if not auth.startswith('Basic '):
                return None
            pair = base64.b64decode(auth[6:], validate=True).decode()
            client, _, secret = pair.partition(':')
            client, secret = urllib.parse.unquote(client), urllib.parse.unquote(secret)
            if 'client_secret' in form:
                return None  # one method only
        else:
            client, secret = form.get('client_id'), form.get('client_secret')
        if client not in CLIENTS or CLIENTS[client] != (secret or None):
            return None
        return client

    def do_POST(self):
        path, _ = self.query()
        size = int(self.headers.get('Content-Length', '0'))
        raw = self.rfile.read(size).decode()
        form = dict(urllib.parse.parse_qsl(raw, keep_blank_values=True))
        with State.lock:
            State.log['token'].append({'path': path, 'form': raw, 'authorization': self.headers.get('Authorization')})
            if path == '/token/empty500':
                return self.reply(500)
            if not path.startswith('/token') or \
                    self.headers.get('Content-Type') != 'application/x-www-form-urlencoded':
                return self.refuse('invalid_request', 'a token request is a form POST to /token')
            client = self.client_auth(form)
            if client is None:
                return self.refuse('invalid_client', 'client authentication failed', 401)
            grant = form.get('grant_type')
            if grant == 'refresh_token':
                rt = form.get('refresh_token')
                if State.refresh.get(rt) != client:
                    return self.refuse('invalid_grant', 'unknown refresh token')
                if rt in State.expired:
                    return self.refuse('invalid_grant', 'refresh token expired')
                at = 'at-' + hashlib.sha256(rt.encode()).hexdigest()[:16]
                State.access[at] = USER['sub']
                return self.reply(200, {'access_token': at, 'token_type': 'Bearer', 'expires_in': 3600})
            if grant != 'authorization_code':
                return self.refuse('unsupported_grant_type', 'grants are authorization_code and refresh_token')
            code = form.get('code')
            if code in State.used:
                return self.refuse('invalid_grant', 'authorization code was already used')
            params = State.codes.pop(code, None)
            if code:
                State.used.add(code)
            if params is None or params['client'] != client or params.get('redirect_uri') != form.get('redirect_uri'):
                return self.refuse('invalid_grant', 'authorization code is not valid for this client')
            challenge, verifier = params.get('code_challenge'), form.get('code_verifier')
            if challenge or verifier:
                if params.get('code_challenge_method') != 'S256' or not verifier or \
                        b64url(hashlib.sha256(verifier.encode()).digest()) != challenge:
                    return self.refuse('invalid_grant', 'PKCE verifier does not match the challenge')
            return self.reply(200, issue(client, params, path != '/token/notype'))

    def wechat_token(self, q):
        params = State.codes.pop(q.get('code'), None)
        if q.get('grant_type') != 'authorization_code' or params is None or params['client'] != q.get('appid') or \
                CLIENTS.get(q.get('appid')) != q.get('secret'):
            return self.reply(200, {'errcode': 40029, 'errmsg': 'invalid code'})
        at, rt, openid = 'wat-' + secrets.token_urlsafe(9), 'wrt-' + secrets.token_urlsafe(9), 'o-' + q['appid']
        State.wechat[at] = openid
        State.refresh[rt] = q['appid']
        return self.reply(200, {'access_token': at, 'expires_in': 7200, 'refresh_token': rt, 'openid': openid,
                                'scope': params.get('scope', '')})

    def wechat_refresh(self, q):
        rt = q.get('refresh_token')
        if q.get('grant_type') != 'refresh_token' or State.refresh.get(rt) != q.get('appid'):
            return self.reply(200, {'errcode': 40030, 'errmsg': 'invalid refresh_token'})
        at = 'wat-' + hashlib.sha256(rt.encode()).hexdigest()[:12]
        State.wechat[at] = 'o-' + q['appid']
        return self.reply(200, {'access_token': at, 'expires_in': 7200, 'refresh_token': rt,
                                'openid': 'o-' + q['appid'], 'scope': 'snsapi_login'})


def main():
    d = sys.argv[1]
    make_certificates(d)
    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(f'{d}/server.pem', f'{d}/server.key')
    # The handshake runs on the first read, in the request's own thread.
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print('PORT', server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == '__main__':
    main()

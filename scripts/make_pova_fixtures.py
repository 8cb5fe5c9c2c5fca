#!/usr/bin/env python3
"""Writes the model client's provider fixtures into tests/data/pova/: event
streams and whole bodies in the three published wire formats (chat
completions, Responses, Messages), well-formed and broken. Deterministic:
running it again rewrites the same bytes. The dialect tests feed the files to
the readers; the mock provider replays them over HTTP.

usage: make_pova_fixtures.py [OUT_DIR]
"""
import json
import os
import sys

OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'data', 'pova')


def js(value):
    return json.dumps(value, separators=(',', ':'), ensure_ascii=False)


def sse(events):
    """events: (name or None, data text) pairs."""
    out = []
    for name, data in events:
        if name is not None:
            out.append('event: %s\n' % name)
        out.append('data: %s\n\n' % data)
    return ''.join(out)


def write(name, text):
    with open(os.path.join(OUT, name), 'w', encoding='utf-8', newline='') as f:
        f.write(text)


# ---- chat completions ------------------------------------------------------

def chunk(delta=None, finish=None, usage=None, choices=True, index=0):
    c = {'id': 'chatcmpl-1', 'object': 'chat.completion.chunk', 'created': 1700000000, 'model': 'gpt-x'}
    if choices:
        c['choices'] = [{'index': index, 'delta': delta or {}, 'finish_reason': finish}]
    else:
        c['choices'] = []
    if usage is not None:
        c['usage'] = usage
    return ('data', js(c))


def chat(chunks, done=True):
    events = [(None, data) for _, data in chunks]
    if done:
        events.append((None, '[DONE]'))
    return sse(events)


CHAT_USAGE = {'prompt_tokens': 12, 'completion_tokens': 7, 'total_tokens': 19,
              'prompt_tokens_details': {'cached_tokens': 4},
              'completion_tokens_details': {'reasoning_tokens': 3}}


def chat_fixtures():
    write('chat_text_stream.sse', chat([
        chunk({'role': 'assistant', 'content': ''}),
        chunk({'reasoning_content': 'Think'}),
        chunk({'reasoning_content': 'ing.'}),
        chunk({'content': 'Hello'}),
        chunk({'content': ', world'}),
        chunk({}, finish='stop'),
        chunk(choices=False, usage=CHAT_USAGE),
    ]))
    write('chat_tool_stream.sse', chat([
        chunk({'role': 'assistant', 'content': None, 'tool_calls': [
            {'index': 0, 'id': 'call_a', 'type': 'function', 'function': {'name': 'search', 'arguments': ''}}]}),
        chunk({'tool_calls': [{'index': 0, 'function': {'arguments': '{"q":'}}]}),
        chunk({'tool_calls': [
            {'index': 1, 'id': 'call_b', 'type': 'function', 'function': {'name': 'read', 'arguments': '{}'}}]}),
        chunk({'tool_calls': [{'index': 0, 'function': {'arguments': '"tea"}'}}]}),
        chunk({}, finish='tool_calls'),
    ]))
    # Some servers leave out "index": the array position names the slot.
    write('chat_tool_noindex.sse', chat([
        chunk({'tool_calls': [
            {'id': 'call_x', 'type': 'function', 'function': {'name': 'ls', 'arguments': '{"p":1}'}},
            {'id': 'call_y', 'type': 'function', 'function': {'name': 'cat', 'arguments': '{"p":2}'}}]}),
        chunk({}, finish='tool_calls'),
    ]))
    write('chat_finish_only.sse', chat([chunk({'content': 'ok'}), chunk({}, finish='stop')], done=False))
    write('chat_unterminated.sse', chat([chunk({'content': 'partial'})], done=False))
    write('chat_body.json', js({
        'id': 'chatcmpl-9', 'object': 'chat.completion', 'model': 'gpt-x-2024',
        'choices': [{'index': 0, 'finish_reason': 'tool_calls', 'message': {
            'role': 'assistant', 'content': 'Looking.', 'reasoning_content': 'Plan.',
            'tool_calls': [{'id': 'call_1', 'type': 'function',
                            'function': {'name': 'search', 'arguments': '{"q":"tea"}'}}]}}],
        'usage': CHAT_USAGE}))
    write('chat_error_text.json', js({'error': {'message': 'Incorrect API key provided', 'type':
                                                'invalid_request_error', 'param': None,
                                                'code': 'invalid_api_key'}}))
    write('chat_error_int.json', js({'error': {'message': 'm', 'code': 1234}}))
    write('chat_error_stream.sse', chat([chunk({'content': 'a'}),
                                         ('data', js({'error': {'message': 'overloaded', 'code': 1302}}))]))
    # Broken output of every kind.
    write('chat_bad_json.sse', chat([chunk({'content': 'a'}), ('data', '{"choices": [')]))
    write('chat_array_chunk.sse', chat([('data', js([{'choices': []}]))]))
    write('chat_tool_noname.sse', chat([
        chunk({'tool_calls': [{'index': 0, 'id': 'call_n', 'function': {'arguments': '{}'}}]}),
        chunk({}, finish='tool_calls')]))
    write('chat_tool_badargs.sse', chat([
        chunk({'tool_calls': [{'index': 0, 'id': 'call_z', 'function': {'name': 'f', 'arguments': '{"a":'}}]}),
        chunk({}, finish='tool_calls')]))
    write('chat_length_tool.sse', chat([
        chunk({'tool_calls': [{'index': 0, 'id': 'call_l', 'function': {'name': 'f', 'arguments': '{"a":'}}]}),
        chunk({}, finish='length')]))


# ---- Responses -------------------------------------------------------------

def rev(kind, **fields):
    fields = dict({'type': kind}, **fields)
    return (kind, js(fields))


RESP_USAGE = {'input_tokens': 30, 'output_tokens': 9, 'total_tokens': 39,
              'input_tokens_details': {'cached_tokens': 10},
              'output_tokens_details': {'reasoning_tokens': 2}}


def response_obj(status, usage=None, **extra):
    r = {'id': 'resp_1', 'object': 'response', 'model': 'gpt-r', 'status': status}
    if usage is not None:
        r['usage'] = usage
    r.update(extra)
    return r


def responses_fixtures():
    head = [
        rev('response.created', response=response_obj('in_progress')),
        rev('response.output_item.added', output_index=0,
            item={'type': 'reasoning', 'id': 'rs_1', 'summary': []}),
        rev('response.reasoning_summary_text.delta', item_id='rs_1', delta='Consider.'),
        rev('response.output_item.added', output_index=1,
            item={'type': 'message', 'id': 'msg_1', 'role': 'assistant', 'content': []}),
        rev('response.output_text.delta', item_id='msg_1', delta='Hi'),
        rev('response.output_text.delta', item_id='msg_1', delta=' there'),
        rev('response.output_item.added', output_index=2,
            item={'type': 'function_call', 'id': 'fc_1', 'call_id': 'call_r1', 'name': 'search', 'arguments': ''}),
        rev('response.function_call_arguments.delta', item_id='fc_1', delta='{"q":'),
        rev('response.function_call_arguments.delta', item_id='fc_1', delta='"tea"}'),
        rev('response.function_call_arguments.done', item_id='fc_1', arguments='{"q":"tea"}'),
    ]
    write('responses_stream.sse', sse(head + [
        rev('response.completed', response=response_obj('completed', RESP_USAGE))]))
    write('responses_incomplete.sse', sse(head[:6] + [
        rev('response.incomplete', response=response_obj('incomplete', RESP_USAGE,
                                                         incomplete_details={'reason': 'content_filter'}))]))
    write('responses_incomplete_nodetails.sse', sse(head[:6] + [
        rev('response.incomplete', response=response_obj('incomplete', RESP_USAGE))]))
    write('responses_zero_usage.sse', sse(head[:6] + [
        rev('response.completed', response=response_obj('completed', {'input_tokens': 0, 'output_tokens': 0,
                                                                      'total_tokens': 0}))]))
    write('responses_no_callid.sse', sse([
        rev('response.output_item.added', output_index=0,
            item={'type': 'function_call', 'id': 'fc_9', 'name': 'ls', 'arguments': ''}),
        rev('response.function_call_arguments.delta', item_id='fc_9', delta='{}'),
        rev('response.completed', response=response_obj('completed', RESP_USAGE))]))
    write('responses_unknown_item.sse', sse(head[:6] + [
        rev('response.function_call_arguments.delta', item_id='fc_unknown', delta='{"x":1}'),
        rev('response.completed', response=response_obj('completed', RESP_USAGE))]))
    write('responses_long_item.sse', sse([
        rev('response.output_item.added', output_index=0,
            item={'type': 'function_call', 'id': 'fc_' + 'x' * 61, 'call_id': 'call_1', 'name': 'ls'})]))
    write('responses_missing_terminal.sse', sse(head))
    write('responses_failed.sse', sse(head[:5] + [
        rev('response.failed', response=response_obj('failed', error={'code': 'server_error',
                                                                       'message': 'The model failed.'}))]))
    write('responses_error_event.sse', sse([
        rev('error', code='rate_limit_exceeded', message='Slow down.', param=None)]))
    write('responses_body.json', js(response_obj('completed', RESP_USAGE, output=[
        {'type': 'reasoning', 'id': 'rs_1', 'summary': [{'type': 'summary_text', 'text': 'Plan.'}]},
        {'type': 'message', 'id': 'msg_1', 'role': 'assistant', 'content': [
            {'type': 'output_text', 'text': 'Hi', 'annotations': []},
            {'type': 'refusal', 'refusal': 'no'}]},
        {'type': 'function_call', 'id': 'fc_1', 'call_id': 'call_r1', 'name': 'search',
         'arguments': '{"q":"tea"}'}])))
    write('responses_error.json', js({'error': {'message': 'No such model', 'type': 'invalid_request_error',
                                                'code': 'model_not_found', 'param': 'model'}}))


# ---- Messages --------------------------------------------------------------

def mev(kind, named=True, **fields):
    fields = dict({'type': kind}, **fields)
    return (kind if named else None, js(fields))


def messages_fixtures():
    start = mev('message_start', message={
        'id': 'msg_01', 'type': 'message', 'role': 'assistant', 'model': 'claude-x', 'content': [],
        'stop_reason': None, 'usage': {'input_tokens': 100, 'cache_read_input_tokens': 20,
                                       'cache_creation_input_tokens': 5, 'output_tokens': 1}})
    thinking = [
        mev('content_block_start', index=0, content_block={'type': 'thinking', 'thinking': ''}),
        mev('content_block_delta', index=0, delta={'type': 'thinking_delta', 'thinking': 'Let me'}),
        mev('content_block_delta', index=0, delta={'type': 'thinking_delta', 'thinking': ' think.'}),
        mev('content_block_delta', index=0, delta={'type': 'signature_delta', 'signature': 'c2ln'}),
        mev('content_block_delta', index=0, delta={'type': 'signature_delta', 'signature': 'bmF0dXJl'}),
        mev('content_block_stop', index=0),
    ]
    text = [
        mev('content_block_start', index=1, content_block={'type': 'text', 'text': ''}),
        mev('ping'),
        mev('content_block_delta', index=1, delta={'type': 'text_delta', 'text': 'Hello'}),
        mev('content_block_stop', index=1),
    ]
    tool = [
        mev('content_block_start', index=2, content_block={'type': 'tool_use', 'id': 'toolu_1',
                                                            'name': 'search', 'input': {}}),
        mev('content_block_delta', index=2, delta={'type': 'input_json_delta', 'partial_json': '{"q":'}),
        mev('content_block_delta', index=2, delta={'type': 'input_json_delta', 'partial_json': '"tea"}'}),
        mev('content_block_stop', index=2),
    ]
    delta = mev('message_delta', delta={'stop_reason': 'tool_use', 'stop_sequence': None},
                usage={'output_tokens': 50})
    stop = mev('message_stop')
    write('messages_stream.sse', sse([start] + thinking + text + tool + [delta, stop]))
    # A thinking model that calls a tool without writing any text.
    write('messages_thinking_tool.sse', sse([start] + [
        mev('content_block_start', index=0, content_block={'type': 'thinking', 'thinking': ''}),
        mev('content_block_delta', index=0, delta={'type': 'thinking_delta', 'thinking': 'Need the tool.'}),
        mev('content_block_delta', index=0, delta={'type': 'signature_delta', 'signature': 'c2ln'}),
        mev('content_block_stop', index=0),
        mev('content_block_start', index=1, content_block={'type': 'tool_use', 'id': 'toolu_w',
                                                            'name': 'weather', 'input': {}}),
        mev('content_block_delta', index=1, delta={'type': 'input_json_delta', 'partial_json': '{"city":"Oslo"}'}),
        mev('content_block_stop', index=1),
        mev('message_delta', delta={'stop_reason': 'tool_use', 'stop_sequence': None}, usage={'output_tokens': 30}),
        stop]))
    # The same stream without SSE names: the JSON "type" selects the action.
    unnamed = [(None, d) for _, d in [start] + text + [delta, stop]]
    write('messages_unnamed.sse', sse(unnamed))
    write('messages_no_stop.sse', sse([start] + text + [delta]))
    write('messages_usage_only_output.sse', sse([
        mev('message_start', message={'id': 'msg_02', 'model': 'claude-x', 'usage': {'input_tokens': 100}}),
        mev('message_delta', delta={'stop_reason': 'end_turn'}, usage={'output_tokens': 50}), stop]))
    write('messages_usage_shrink.sse', sse([start, mev('message_delta', delta={'stop_reason': 'end_turn'},
                                                        usage={'input_tokens': 3, 'output_tokens': 0}), stop]))
    write('messages_usage_overflow.sse', sse([
        mev('message_start', message={'id': 'msg_03', 'usage': {'input_tokens': 18446744073709551615,
                                                                  'cache_read_input_tokens': 1}})]))
    write('messages_unmapped_json.sse', sse([start] + text + [
        mev('content_block_delta', index=7, delta={'type': 'input_json_delta', 'partial_json': '{"x":1}'}),
        delta, stop]))
    write('messages_error_event.sse', sse([start, mev('error', error={'type': 'overloaded_error',
                                                                      'message': 'Overloaded'})]))
    write('messages_body.json', js({
        'id': 'msg_04', 'type': 'message', 'role': 'assistant', 'model': 'claude-x',
        'content': [{'type': 'thinking', 'thinking': 'Plan.', 'signature': 'sig=='},
                    {'type': 'text', 'text': 'Sure.'},
                    {'type': 'tool_use', 'id': 'toolu_2', 'name': 'read', 'input': {'path': 'a.txt'}}],
        'stop_reason': 'tool_use', 'stop_sequence': None,
        'usage': {'input_tokens': 40, 'cache_read_input_tokens': 8, 'output_tokens': 12}}))
    write('messages_overloaded.json', js({'type': 'error', 'error': {'type': 'overloaded_error',
                                                                     'message': 'Overloaded'}}))
    write('messages_error.json', js({'type': 'error', 'error': {'type': 'invalid_request_error',
                                                                'message': 'max_tokens: required'}}))


def main():
    os.makedirs(OUT, exist_ok=True)
    chat_fixtures()
    responses_fixtures()
    messages_fixtures()


if __name__ == '__main__':
    main()

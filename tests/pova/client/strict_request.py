#!/usr/bin/env python3
"""Checks model request bodies the way a strict provider does: against the
request schema of the dialect (tests/data/pova/schemas, derived from the
published references; each file says where its rules come from), then the
rules between messages that the references state in prose.

usage: strict_request.py DIALECT FILE...   (DIALECT: chat_completions,
       responses or messages; prints "FILE: ok" or "FILE: <violation>" per
       file and exits 1 when any body is refused)

The mock provider imports violation() and answers a refused body with the
provider's 400.
"""
import json
import os
import sys

import jsonschema

SCHEMAS = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'data', 'pova', 'schemas')
_validators = {}


def dialect_for_path(path):
    """The dialect whose endpoint the request path names, or None."""
    path = path.split('?')[0].rstrip('/')
    if path.endswith('/chat/completions'):
        return 'chat_completions'
    if path.endswith('/responses'):
        return 'responses'
    if path.endswith('/messages'):
        return 'messages'
    return None


def _validator(dialect):
    if dialect not in _validators:
        with open(os.path.join(SCHEMAS, dialect + '.request.json'), encoding='utf-8') as f:
            schema = json.load(f)
        cls = jsonschema.validators.validator_for(schema)
        cls.check_schema(schema)
        _validators[dialect] = cls(schema)
    return _validators[dialect]


def _where(error):
    return '/'.join(str(p) for p in error.absolute_path) or '(body)'


def _explain(error):
    """The failure inside the form the value meant to be: of the branches of
    a oneOf, those whose "type" or "role" matched, and there the deepest
    error."""
    while error.context:
        depth = len(list(error.absolute_path))
        branches = {}
        for c in error.context:
            branches.setdefault(c.relative_schema_path[0], []).append(c)
        live = []
        for errors in branches.values():
            wrong_kind = any(c.validator in ('const', 'enum') and len(c.absolute_path) == depth + 1 and
                             c.absolute_path[-1] in ('type', 'role') for c in errors)
            if not wrong_kind:
                live += errors
        if not live:
            return '%s: matches none of the documented forms: %s' % (_where(error),
                                                                     json.dumps(error.instance)[:200])
        error = max(live, key=lambda c: len(list(c.absolute_path)))
    return '%s: %s' % (_where(error), error.message)


def _chat_pairs(body):
    """A tool message answers the tool_calls right before it; every call of
    an assistant message is answered before the next other message."""
    open_ids = None
    for i, m in enumerate(body['messages']):
        role = m['role']
        if role == 'tool':
            if open_ids is None or m['tool_call_id'] not in open_ids:
                return "messages/%d: a message with role 'tool' must answer a tool call of the preceding " \
                       "assistant message" % i
            open_ids.discard(m['tool_call_id'])
            continue
        if open_ids:
            return "messages/%d: the assistant tool calls %s have no tool message" % (i, sorted(open_ids))
        open_ids = {c['id'] for c in m.get('tool_calls', [])} if role == 'assistant' else None
    return None


def _messages_pairs(body):
    """budget_tokens below max_tokens and no forced tool with thinking; each
    tool_use answered by a tool_result in the next message, which answers
    nothing else."""
    thinking = body.get('thinking')
    if thinking and thinking.get('type') == 'enabled':
        if thinking['budget_tokens'] >= body['max_tokens']:
            return 'thinking/budget_tokens: must be less than max_tokens'
        if body.get('tool_choice', {}).get('type') in ('any', 'tool'):
            # The extended-thinking guide: with thinking, tool_choice is auto or none.
            return 'tool_choice: thinking may not be enabled when tool_choice forces tool use'
    messages = body['messages']
    for i, m in enumerate(messages):
        blocks = m['content'] if isinstance(m['content'], list) else []
        uses = [b['id'] for b in blocks if b['type'] == 'tool_use']
        results = [b['tool_use_id'] for b in blocks if b['type'] == 'tool_result']
        before = messages[i - 1] if i else None
        offered = [b['id'] for b in before['content'] if isinstance(before['content'], list) and
                   b['type'] == 'tool_use'] if before else []
        for r in results:
            if r not in offered:
                return 'messages/%d: unexpected tool_use_id found in tool_result blocks: %s. Each tool_result ' \
                       'block must have a corresponding tool_use block in the previous message.' % (i, r)
        if uses and i + 1 < len(messages):
            nxt = messages[i + 1]
            answered = {b['tool_use_id'] for b in nxt['content'] if isinstance(nxt['content'], list) and
                        b['type'] == 'tool_result'}
            missing = [u for u in uses if u not in answered]
            if missing:
                return 'messages/%d: tool_use ids were found without tool_result blocks immediately after: %s' % (
                    i, ', '.join(missing))
    return None


def _responses_pairs(body):
    """Each function_call_output answers an earlier function_call."""
    calls = set()
    for i, item in enumerate(body.get('input') if isinstance(body.get('input'), list) else []):
        if item.get('type') == 'function_call':
            calls.add(item['call_id'])
        elif item.get('type') == 'function_call_output' and item['call_id'] not in calls:
            return 'input/%d: no tool call found for function call output with call_id %s' % (i, item['call_id'])
    return None


_PAIRS = {'chat_completions': _chat_pairs, 'messages': _messages_pairs, 'responses': _responses_pairs}


def violation(dialect, data):
    """None for a body the dialect's provider accepts, else why not."""
    try:
        body = json.loads(data)
    except (ValueError, UnicodeDecodeError) as e:
        return 'body is not JSON: %s' % e
    e = jsonschema.exceptions.best_match(_validator(dialect).iter_errors(body))
    if e is not None:
        return _explain(e)
    return _PAIRS[dialect](body)


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in _PAIRS:
        sys.exit(__doc__)
    bad = False
    for name in sys.argv[2:]:
        with open(name, 'rb') as f:
            why = violation(sys.argv[1], f.read())
        bad = bad or why is not None
        print('%s: %s' % (name, why or 'ok'))
    sys.exit(1 if bad else 0)


if __name__ == '__main__':
    main()

#!/usr/bin/env python3
"""Writes the JSON reader's accept/reject cases to tests/tuz/json/cases/, one
file per case, named in the style of JSONTestSuite: y_ must be accepted, n_
must be rejected, i_ is left to the implementation (the manifest says what we
do). manifest.tsv lists every case as

    file <TAB> accept|reject <TAB> reason python's json.loads differs, or -

The peer test holds both readers to it: ours must give the listed verdict,
python must agree unless a reason is given (and must differ when one is).

usage: scripts/make_json_cases.py [OUTPUT_DIR]
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, '..', 'tests', 'tuz', 'json', 'cases')

NAN = 'python reads NaN and Infinity'
BIGINT = 'python reads any big integer'
OVERFLOW = 'python reads an overflowing double as infinity'
SURROGATE = 'python keeps lone surrogate escapes'
DUPLICATE = 'python keeps the last duplicate name'
DEPTH = 'our default depth limit is 256'

cases = []


def y(name, text):
    cases.append(('y_' + name, text, 'accept', '-'))


def n(name, text, differs='-'):
    cases.append(('n_' + name, text, 'reject', differs))


def i(name, text, verdict, differs='-'):
    cases.append(('i_' + name, text, verdict, differs))


# ---- structure ----
y('structure_empty_array', b'[]')
y('structure_empty_object', b'{}')
y('structure_whitespace', b' \t\r\n[ 1 ,\n2\r,\r\n3 ] \n')
y('structure_lonely_null', b'null')
y('structure_lonely_true', b'true')
y('structure_lonely_false', b'false')
y('structure_lonely_int', b'42')
y('structure_lonely_string', b'"asd"')
y('structure_string_empty', b'""')
y('structure_nested', b'{"a":[{"b":{"c":[[],{},[null,true,false]]}},-1.5e-3],"d":"e"}')
y('structure_deep_256', b'[' * 256 + b']' * 256)
y('object_basic', b'{"asd":"sdf", "dfg":"fgh"}')
y('object_empty_key', b'{"":0}')
y('object_escaped_key', b'{"\\u0061\\n\\"":1}')
y('object_same_key_nested', b'{"a":{"a":{"a":1}}}')
y('object_many_members', b'{' + b','.join(b'"k%d":%d' % (k, k) for k in range(300)) + b'}')
y('array_heterogeneous', b'[null, 1, "1", {}, [], true, false, 1.5]')
y('array_nested_empty', b'[[[]]]')
y('array_long', b'[' + b','.join(b'%d' % k for k in range(1000)) + b']')
n('structure_empty', b'')
n('structure_whitespace_only', b' \n ')
n('structure_two_values', b'1 2')
n('structure_nul_after', b'[1]\x00')
n('structure_bom', b'\xef\xbb\xbf[]')
n('structure_comment', b'/* c */ [1]')
n('structure_line_comment', b'[1] // c')
n('structure_open_array_deep', b'[' * 5000)
n('structure_unclosed_array', b'[1')
n('structure_unclosed_object', b'{"a":1')
n('structure_extra_close', b'[1]]')
n('array_trailing_comma', b'[1,]')
n('array_leading_comma', b'[,1]')
n('array_only_comma', b'[,]')
n('array_double_comma', b'[1,,2]')
n('array_missing_comma', b'[1 2]')
n('array_colon', b'[1:2]')
n('object_trailing_comma', b'{"a":1,}')
n('object_missing_colon', b'{"a" 1}')
n('object_missing_value', b'{"a":}')
n('object_non_string_key', b'{1:2}')
n('object_single_quote_key', b"{'a':1}")
n('object_bare_key', b'{a:1}')
n('object_comma_only', b'{,}')
n('literal_capital', b'True')
n('literal_truncated', b'nul')
n('literal_word_continues', b'[truex]')
n('literal_undefined', b'undefined')
i('structure_depth_257', b'[' * 257 + b']' * 257, 'reject', DEPTH)

# ---- numbers ----
y('number_0', b'[0]')
y('number_minus_zero', b'[-0]')
y('number_minus_zero_real', b'[-0.0]')
y('number_negative_real', b'[-0.5]')
y('number_exp', b'[1e2]')
y('number_exp_capital_plus', b'[1E+2]')
y('number_exp_minus', b'[1e-2]')
y('number_real_exp', b'[123.456e78]')
y('number_int64_max', b'[9223372036854775807]')
y('number_int64_min', b'[-9223372036854775808]')
y('number_uint64_min', b'[9223372036854775808]')
y('number_uint64_max', b'[18446744073709551615]')
y('number_subnormal', b'[5e-324]')
y('number_double_max', b'[1.7976931348623157e308]')
y('number_long_fraction', b'[0.1000000000000000055511151231257827021181583404541015625]')
y('number_halfway', b'[9007199254740993.0]')
y('number_hard_rounding', b'[2.2250738585072011e-308, 7.038531e-26, 8.71e-310]')
y('number_after_space', b' 4')
y('number_many', b'[1,-2,3.5e3,-0.0e-0,10000000000000000000000e-22]')
n('number_leading_zero', b'[01]')
n('number_minus_leading_zero', b'[-01]')
n('number_plus', b'[+1]')
n('number_dot_start', b'[.5]')
n('number_dot_end', b'[1.]')
n('number_dot_exp', b'[1.e3]')
n('number_exp_empty', b'[1e]')
n('number_exp_sign_only', b'[1e+]')
n('number_minus_only', b'[-]')
n('number_minus_space', b'[- 1]')
n('number_hex', b'[0x1]')
n('number_trailing_letter', b'[1a]')
n('number_NaN', b'[NaN]', NAN)
n('number_Infinity', b'[Infinity]', NAN)
n('number_minus_Infinity', b'[-Infinity]', NAN)
i('number_tiny_exp', b'[1e-400]', 'accept')
i('number_huge_exp', b'[1e400]', 'reject', OVERFLOW)
i('number_huge_negative_exp', b'[-1.5e309]', 'reject', OVERFLOW)
i('number_uint64_overflow', b'[18446744073709551616]', 'reject', BIGINT)
i('number_int64_underflow', b'[-9223372036854775809]', 'reject', BIGINT)
i('number_very_long_int', b'[' + b'7' * 400 + b']', 'reject', BIGINT)
i('number_very_long_real', b'[0.' + b'3' * 1000 + b']', 'accept')

# ---- strings and escapes ----
y('string_escapes', b'["\\"\\\\\\/\\b\\f\\n\\r\\t"]')
y('string_unicode_escape', b'["\\u00e9\\u00E9\\u0041"]')
y('string_surrogate_pair', b'["\\ud83d\\ude00\\uD834\\uDD1E"]')
y('string_nul_escape', b'["a\\u0000b"]')
y('string_escaped_controls', b'["' + b''.join(b'\\u%04x' % c for c in range(32)) + b'"]')
y('string_utf8', '["é 日本 😀 \U0010FFFF \uFFFF"]'.encode())
y('string_del', b'["\x7f"]')
y('string_line_separators', '["\u2028\u2029"]'.encode())
y('string_noncharacter_escape', b'["\\uFFFF\\uFDD0"]')
y('string_comment_like', b'["/* not a comment */ // nor this"]')
y('string_html', b'["<script>&amp;</script>"]')
y('string_long', b'["' + b'x' * 20000 + b'"]')
n('string_unterminated', b'["abc]')
n('string_single_quote', b"['a']")
n('string_raw_tab', b'["a\tb"]')
n('string_raw_newline', b'["a\nb"]')
n('string_raw_nul', b'["a\x00b"]')
n('string_bad_escape', b'["\\x41"]')
n('string_escape_capital_u', b'["\\U0041"]')
n('string_escape_incomplete', b'["\\u12"]')
n('string_escape_bad_hex', b'["\\u12G4"]')
n('string_backslash_at_end', b'["\\')
n('string_escaped_newline', b'["\\\n"]')
i('string_lone_high_surrogate', b'["\\ud800"]', 'reject', SURROGATE)
i('string_lone_low_surrogate', b'["\\udc00"]', 'reject', SURROGATE)
i('string_inverted_surrogates', b'["\\udc00\\ud800"]', 'reject', SURROGATE)
i('string_high_then_non_low', b'["\\ud800\\u0041"]', 'reject', SURROGATE)
i('string_high_then_text', b'["\\ud800abc"]', 'reject', SURROGATE)

# ---- invalid UTF-8 (python decodes the bytes strictly first) ----
n('utf8_lone_continuation', b'["\x80"]')
n('utf8_invalid_byte', b'["\xff"]')
n('utf8_overlong_slash', b'["\xc0\xaf"]')
n('utf8_overlong_three', b'["\xe0\x80\xaf"]')
n('utf8_encoded_surrogate', b'["\xed\xa0\x80"]')
n('utf8_above_max', b'["\xf4\x90\x80\x80"]')
n('utf8_truncated', b'["\xe2\x82"]')
n('utf8_truncated_at_end', b'["\xf0\x9f\x98')
n('utf8_in_key', b'{"\xc3":1}')

# ---- objects: names ----
i('object_duplicate_key', b'{"a":1,"a":2}', 'reject', DUPLICATE)
i('object_duplicate_escaped_key', b'{"a":1,"\\u0061":2}', 'reject', DUPLICATE)


def main():
    os.makedirs(OUT, exist_ok=True)
    for old in os.listdir(OUT):
        if old.endswith('.json') or old == 'manifest.tsv':
            os.remove(os.path.join(OUT, old))
    with open(os.path.join(OUT, 'manifest.tsv'), 'w') as manifest:
        for name, text, verdict, differs in cases:
            with open(os.path.join(OUT, name + '.json'), 'wb') as f:
                f.write(text)
            manifest.write('%s.json\t%s\t%s\n' % (name, verdict, differs))


if __name__ == '__main__':
    main()

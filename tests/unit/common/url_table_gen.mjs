// Writes tests/unit/data/url_cases.json with Node's URL as the oracle.
// Run once with `node tests/unit/common/url_table_gen.mjs` and commit the result;
// the unit test reads the table and needs no Node.
// Hosts that are not ASCII are left out: this program refuses them on purpose.
import { writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

const parse = [
  // schemes, ports, case
  ["http://example.com"], ["HTTP://EXAMPLE.COM/A"], ["HtTp://h"], ["a+b-c.d://x"], ["1http://h"],
  ["https://a.b:443/x"], ["https://a.b:8443"], ["http://a.b:80/"], ["ws://h:80/"], ["wss://h:443/p"],
  ["ws://h:81"], ["ftp://h:21/"], ["http://h:0/"], ["http://h:65535/"], ["http://h:65536/"],
  ["http://h:00080/"], ["http://h:0000000000000000000000443/"], ["https://h:0000000000000000000000443/"],
  ["http://h:8a/"], ["http://h:/"], ["http://h:8080?x"], ["http://h.com:80#x"], ["http://h:99999999999/"],
  // credentials
  ["http://user:pass@h/"], ["http://user@h/"], ["http://@h/"], ["http://:@h/"], ["http://a@b@c/"],
  ["http://us er:p@ss@h/"], ["http://h/@x"], ["http://@/"], ["http://user@/"], ["http://u:p:q@h/"],
  ["http://a%40b:c%3Ad@h/"], ["http://u[x]:p{y}@h/"],
  // authority shapes
  ["http://"], ["http:///"], ["http:////x"], ["http:\\\\h\\p"], ["http:h/p"], ["https:/h"], ["http:/\\/h/"],
  ["http://h?a"], ["http://h#a"], ["http://h\\"], ["ws://h"], ["wss:h"],
  // IPv4
  ["http://127.1/"], ["http://0x7f.1/"], ["http://0177.0.0.1/"], ["http://2130706433/"], ["http://127.0.0.1./"],
  ["http://1.2.3.4.5/"], ["http://256.0.0.1/"], ["http://1.2.3.256/"], ["http://1.2.65535/"], ["http://1.2.65536/"],
  ["http://0x/"], ["http://0xffffffff/"], ["http://0x100000000/"], ["http://4294967295/"], ["http://4294967296/"],
  ["http://1.2.3.09/"], ["http://foo.09/"], ["http://foo.1/"], ["http://1.foo/"], ["http://0x.0x.0/"],
  ["http://127.0.0.1:8080/a"], ["http://00000000000000000000000000000001/"], ["http://1.2.3.4../"],
  ["http://0X7F.0.0.1/"], ["http://localhost:5173"], ["http://LOCALHOST/"], ["http://127.0.0.1.5/"],
  // IPv6
  ["http://[::1]/"], ["http://[0:0:0:0:0:0:0:1]/"], ["http://[1:0:0:2::3:0]/"], ["http://[::ffff:192.168.0.1]/"],
  ["http://[1::2:0:0:0:3]/"], ["http://[::]/"], ["http://[1:2:3:4:5:6:7:8]:8080/"], ["http://[::1/"],
  ["http://[1:2:3:4:5:6:7:8:9]/"], ["http://[::1::2]/"], ["http://[::127.0.0.256]/"], ["http://[ABCD::]/"],
  ["http://[::1.2.3]/"], ["http://[1:2:3:4:5:6:7::]/"], ["http://[1:0:0:0:1:0:0:0]/"], ["http://[0:1:0:1:0:1:0:1]/"],
  ["http://[::1]x/"], ["http://[1:2:3:4:5:6:1.2.3.4]/"], ["http://[1:2:3:4:5:6:7:1.2.3.4]/"], ["http://[:1]/"],
  ["http://[1:]/"], ["http://[12345::]/"], ["http://[::01.2.3.4]/"], ["http://[::1]:443/"], ["https://[::1]:443/"],
  // host characters
  ["http://a b/"], ["http://a<b/"], ["http://a%20b/"], ["http://EX%41MPLE.com/"], ["http://a%2Eb/"], ["http://a^b/"],
  ["http://a|b/"], ["http://a%/"], ["http://a.b./"], ["http://.a/"], ["http://a..b/"], ["http://a_b-c/"],
  ["http://a%00b/"], ["http://%31%32%37.0.0.1/"], ["http://a'b/"], ["http://a{b}/"], ["http://a*b/"],
  ["http://a\u007fb/"],
  // non-special hosts
  ["foo://Host/P"], ["foo://a b/"], ["foo://h%20s/"], ["foo://"], ["foo:///x"], ["foo://[::1]:80/"],
  ["foo://h:99999/"], ["foo://h:21/"], ["foo://a%7Fb/"], ["foo://a\u007fb/"], ["foo://m\u00fcnchen/"],
  ["foo://a^b/"], ["foo://@h/"], ["foo://u@/"], ["foo://h:/x"], ["foo://[x]/"], ["foo://1.2/"],
  // paths
  ["http://h/a/./b/../c"], ["http://h/a/%2e/b/%2E%2e/c"], ["http://h/.."], ["http://h/a/.."], ["http://h/a/."],
  ["http://h/a b/c\"d<e>f`g{h}i|j^k"], ["http://h/\u00fc"], ["http://h/%zz"], ["http://h\\a\\b"], ["foo://h/a/../b"],
  ["foo://h\\a\\b"], ["http://h/a?b#c"], ["http://h/?a b'c\"d#e f`g<"], ["foo://h/?a'b"], ["http://h/#frag ment"],
  ["http://h?"], ["http://h#"], ["http://h/a?#"], ["http://h/a/%2e%2E/b"], ["http://h/a/.%2e/b"], ["http://h/a//b"],
  ["http://h/a/..//b"], ["http://h/%7e/"], ["http://h/\u0001\u001f"], ["http://h/a\u00a0b"], ["http://h/?\u00fc#\u00fc"],
  ["http://h/\ud83d\ude00"], ["http://h/a;b=c"], ["http://h/a/../../../b"], ["foo:/a/../b"], ["foo:/.//p"],
  // opaque
  ["mailto:Me@Example.com"], ["data:text/plain,a b"], ["javascript:alert(1)"], ["sc:a b ?x y#z w"],
  ["non-spec:/.//p"], ["non-spec:/..//p"], ["about:blank"], ["localhost:5173"], ["a:"], ["urn:isbn:123"],
  ["sc:\u00fc\u0001"], ["blob:https://a.b:8443/x"], ["blob:foo://a/x"], ["blob:bad"],
  ["sc:a  ?x"], ["sc:a #x"], ["sc:a b"],
  // labels in Punycode: they must decode to a valid label
  ["http://a.b.c.xn--pokxncvks"], ["http://10.0.0.xn--pokxncvks/"], ["http://xn--nxasmq6b.com/"],
  ["http://XN--FA-HIA.de/"], ["http://xn--/"], ["http://xn--a/"], ["http://xn--zz-ttt.com/"], ["http://xn--ba-.com/"],
  ["http://a.xn--nxa/"], ["foo://xn--pokxncvks/"],
  // white space
  ["  http://h/a  "], ["ht\ttp://h/\na"], ["\u0001http://h/\u001f"], ["http://h/a b  "], ["h\rttp://x\n.y/"],
  // file
  ["file:///C:/x"], ["file://localhost/x"], ["file://LOCALHOST/x"], ["file://host/x"], ["file:c:\\x\\..\\.."],
  ["file:/C|/x"], ["file:///C:/../.."], ["file://h/C:/x"], ["file:"], ["file:?q"], ["file://[::1]/"],
  ["file:///a/b/../../.."], ["file://C:/x"], ["file:///c|/x"], ["file:\\\\h\\p"], ["file://h:80/"],
  ["file://u@h/"], ["file:/x"], ["file:x"], ["FILE://HOST/A"], ["file:///C:"], ["file:///C:/a/../../.."],
  ["file://1.2/"], ["file://h%20/"],
  // relative references against an http base
  ...["", "g", "./g", "../g", "../../../g", "/g", "//g", "?y", "#s", "g?y#s", ";x", ".", "..", "\\g", "http:g",
      "https:g", "//h:8080/p", "g/../../x", "%2e%2e/g", "../..", "?", "#", "/chat/code", "/__zorbu/console.js",
      "//", "///x", "\\\\x\\y", "  /x  ", "g:h", "file:x", "ws:x", "HTTP:/g"]
    .map((r) => [r, "http://a.b/c/d?q#f"]),
  ...["/chat/code", "/x?y#z"].map((r) => [r, "https://zorbu.example:8443/deep/path?x"]),
  ...["/x", "..", "../../..", "d:", "//h/x", "?q", "x", "/d:/x", "file:y", "#f", "c|/z", "\\x"].map((r) => [r, "file:///C:/a/b"]),
  ...["x", "//h2/x", "/y"].map((r) => [r, "file://h/a/b"]),
  ...["#f", "y", "?q"].map((r) => [r, "mailto:x"]),
  ...["../c", "//g/x", "?q", "#f", "x"].map((r) => [r, "foo://h/a/b"]),
  ...["x", "/y"].map((r) => [r, "foo:/a/b"]),
  ["/a"], ["a"], ["#x"], [""],
];

const setScheme = [
  ["https://api.zorbu.ai", "wss"], ["http://api.zorbu.ai:8080/x", "ws"], ["http://h:443/", "https"],
  ["https://h:443/", "http"], ["http://h", "foo"], ["foo://h", "http"], ["https://u@h", "file"],
  ["http://h:81", "file"], ["file:///x", "http"], ["file://h/x", "http"], ["ws://h:8080", "wss"],
  ["http://h", "ws:x"], ["http://h", "1x"], ["http://h", "HTTPS"], ["foo://h", "bar"], ["mailto:x", "news"],
  ["http://h", ""], ["http://h", "ht tp"], ["wss://h:80/", "ws"], ["http://h", "file"],
  ["http://h", "ht\ttps\n"], ["http://h/", "w\rs:"], ["http://h", " https"],
];
const setPath = [
  ["https://h/x?q#f", "/api/v1"], ["http://h", "a/b"], ["http://h", "/a/../b"], ["http://h", "/a?b#c d"],
  ["foo://h/x", ""], ["foo:opaque", "/x"], ["http://h", "\\a\\b"], ["foo://h/x", "a/b"], ["foo:/x", "//y"],
  ["http://h/a", ""], ["file:///C:/x", "/D:/y/.."], ["http://h", "/\u00fc%zz"],
];
const form = ["a b&c=d", "*-._~!'()", "\u4e2d\u6587/\u00e9", "+%", "\u0000\t\n", "ok", "", "localhost:5173"];
const formDecode = ["a=1&b=2+3&c=%41%zz&&d&=e", "t=%E4%B8%AD", "x==y", "", "a+b=c+d", "%ff=1"];
const append = [
  ["http://h/cb/a1/started", "token", "a b&c"], ["wss://h/api/v1/local-runtime/tunnel", "target", "127.0.0.1:5432"],
  ["http://h/x?", "t", "v"], ["http://h/x#f", "k", "\u4e2d"],
];

function describe(u) {
  return {
    href: u.href, scheme: u.protocol.slice(0, -1), username: u.username, password: u.password,
    host: u.hostname, port: u.port, path: u.pathname, search: u.search, hash: u.hash, origin: u.origin,
  };
}

const out = { parse: [], set_scheme: [], set_path: [], form: [], form_decode: [], append: [] };
for (const [input, base] of parse) {
  let row = { input, base: base ?? null };
  try {
    row = { ...row, ...describe(base === undefined ? new URL(input) : new URL(input, base)) };
  } catch {
    row.failure = true;
  }
  out.parse.push(row);
}
for (const [href, scheme] of setScheme) {
  const u = new URL(href);
  u.protocol = scheme;
  out.set_scheme.push({ href, scheme, result: u.href });
}
for (const [href, path] of setPath) {
  const u = new URL(href);
  u.pathname = path;
  out.set_path.push({ href, path, result: u.href });
}
for (const text of form) out.form.push({ text, encoded: new URLSearchParams([["k", text]]).toString().slice(2) });
for (const query of formDecode) out.form_decode.push({ query, pairs: [...new URLSearchParams(query)] });
for (const [href, name, value] of append) {
  const u = new URL(href);
  u.searchParams.append(name, value);
  out.append.push({ href, name, value, result: u.href });
}
// Where the standard changed after the parser of Node 20 (the one this table
// was made with): "^" is encoded in paths, and a space that ends an opaque
// path before "?" or "#" is encoded; a Punycode label that decodes to ASCII
// only is refused. These rows carry the standard's answers.
const newer = {
  "http://h/a b/c\"d<e>f`g{h}i|j^k": { href: "http://h/a%20b/c%22d%3Ce%3Ef%60g%7Bh%7Di|j%5Ek", path: "/a%20b/c%22d%3Ce%3Ef%60g%7Bh%7Di|j%5Ek" },
  "sc:a b ?x y#z w": { href: "sc:a b%20?x%20y#z%20w", path: "a b%20" },
  "sc:a  ?x": { href: "sc:a %20?x", path: "a %20" },
  "sc:a #x": { href: "sc:a%20#x", path: "a%20" },
  "http://xn--ba-.com/": { failure: true },
};
for (const row of out.parse) {
  const fix = newer[row.input];
  if (!fix) continue;
  if (fix.failure) for (const key of Object.keys(row)) if (key !== "input" && key !== "base") delete row[key];
  Object.assign(row, fix);
}

const target = fileURLToPath(new URL("./data/url_cases.json", import.meta.url));
writeFileSync(target, JSON.stringify(out, null, 1) + "\n");
console.log(`wrote ${target}`);

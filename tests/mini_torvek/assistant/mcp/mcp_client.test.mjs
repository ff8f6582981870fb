// Drives the built torvek-mcp with the MCP client library over stdio, then
// with raw lines for what a well-behaved client never sends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const program = process.env.TORVEK_MCP;
assert.ok(program, 'TORVEK_MCP names the built program');

function withDataDir(body) {
  return async () => {
    const dir = mkdtempSync(join(tmpdir(), 'torvek-mcp-'));
    try {
      await body(dir);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  };
}

test('a client lists and calls both tools', withDataDir(async (dir) => {
  const client = new Client({ name: 'torvek-test', version: '1.0.0' });
  const transport = new StdioClientTransport({ command: program, args: ['--data-dir', dir], stderr: 'pipe' });
  await client.connect(transport);
  try {
    assert.deepEqual(client.getServerVersion(), { name: 'torvek-proposals', version: '2.1.0-r3' });
    assert.match(client.getInstructions(), /제안만 제출합니다/);

    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), ['list_features', 'propose_tasks']);
    const schema = tools[1].inputSchema;
    assert.deepEqual(schema.required, ['request', 'features']);
    assert.equal(schema.properties.features.items.enum.length, 26);

    const listed = await client.callTool({ name: 'list_features', arguments: {} });
    assert.equal(listed.isError, false);
    const catalog = JSON.parse(listed.content[0].text);
    assert.equal(catalog.features.length, 26);
    assert.equal(catalog.game_state_observed, false);

    const filed = await client.callTool({
      name: 'propose_tasks',
      arguments: { request: '채집 <b>해줘</b>', features: ['gather', 'gather', 'fishing'], reason: '재료 부족' },
    });
    assert.equal(filed.isError, false);
    const answer = JSON.parse(filed.content[0].text);
    assert.equal(answer.status, 'awaiting_user_review');
    assert.equal(answer.executed, false);
    assert.equal(answer.queued, false);
    assert.match(answer.proposal_id, /^[0-9a-f]{32}$/);

    const ids = catalog.features.map((f) => f.id).slice(0, 13);
    const refusals = [
      [{ request: 'x', features: ids }, '기능 ID 1~12개를 선택해 주세요.'],
      [{ request: 'x', features: ['gather'], execute: true },
        '제안은 request, features, reason만 허용합니다. 실행 설정은 앱에서 확인합니다.'],
    ];
    for (const [args, message] of refusals) {
      const refused = await client.callTool({ name: 'propose_tasks', arguments: args });
      assert.equal(refused.isError, true);
      assert.equal(refused.content[0].text, message);
    }
  } finally {
    await client.close();
  }
  assert.deepEqual(readdirSync(dir), ['ondri-proposals.sqlite']);
}));

// Writes the lines, closes the input and resolves with the exit code and the
// reply lines once the program has ended.
function rawSession(dir, text) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, ['--data-dir', dir], { stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => { out += chunk; });
    child.on('error', reject);
    child.on('close', (code) => {
      resolve({ code, replies: out.split('\n').filter((l) => l !== '').map((l) => JSON.parse(l)) });
    });
    child.stdin.end(text);
  });
}

test('raw lines get the answers the protocol gives them', withDataDir(async (dir) => {
  const head = '{"jsonrpc":"2.0","id":9,"method":"ping","pad":"';
  const fits = head + 'x'.repeat(65536 - 1 - head.length - 2) + '"}';
  const over = head + 'x'.repeat(65537 - 1 - head.length - 2) + '"}';
  const lines = [
    '{"jsonrpc":"2.0","id":1,"method":"tools/list"}',
    '{"jsonrpc":"2.0","id":2,"method":"ping"}',
    '{"jsonrpc":"2.0","method":"notifications/initialized"}',
    'not json',
    '',
    '{"jsonrpc":"2.0","id":3,"method":"initialize","params":{}}',
    '{"jsonrpc":"2.0","id":4,"method":"resources/list"}',
    fits,
    over,
  ];
  const { code, replies } = await rawSession(dir, lines.join('\n') + '\n');
  assert.equal(code, 0);
  assert.equal(replies.length, 8);
  assert.deepEqual(replies[0], { jsonrpc: '2.0', id: 1, error: { code: -32602, message: 'initialize가 필요합니다.' } });
  assert.deepEqual(replies[1], { jsonrpc: '2.0', id: 2, result: {} });
  assert.equal(replies[2].id, null);
  assert.equal(replies[2].error.code, -32602);
  assert.equal(replies[3].id, null);
  assert.equal(replies[3].error.code, -32602);
  assert.equal(replies[4].result.protocolVersion, '2025-06-18');
  assert.deepEqual(replies[5].error, { code: -32601, message: 'Method not found' });
  assert.deepEqual(replies[6], { jsonrpc: '2.0', id: 9, result: {} });
  assert.deepEqual(replies[7], { jsonrpc: '2.0', id: null, error: { code: -32602, message: '요청 크기는 64KB 이하입니다.' } });
}));

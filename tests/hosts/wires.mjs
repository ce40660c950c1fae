// The wire formats the stand-in model speaks: read(req, body) gives
// { tools: [names], texts: [what the host sent on the user's side and as
// tool results] } for a turn of the conversation, or null for anything else
// (answered by side()); answer(res, request, step) writes a step of the
// script as the vendor's streaming answer.

function sse(res) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
}

function json(res, status, value) {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify(value));
}

function flatten(value) {
  if (typeof value === 'string') return value;
  return JSON.stringify(value ?? '');
}

// The Responses API with server-sent events, as a model provider with
// wire_api = "responses" speaks it.
export const responses = {
  read(req, body) {
    if (req.method !== 'POST' || !req.url.split('?')[0].endsWith('/responses')) return null;
    // An MCP server's tools come as one namespace (mcp__zol) holding them;
    // the model calls one by its own name within the namespace.
    const tools = [];
    const namespaced = {};
    for (const tool of body.tools ?? []) {
      if (tool.type === 'namespace') {
        for (const inner of tool.tools ?? []) {
          tools.push(`${tool.name}__${inner.name}`);
          namespaced[`${tool.name}__${inner.name}`] = { namespace: tool.name, name: inner.name };
        }
      } else if (tool.name ?? tool.function?.name) {
        tools.push(tool.name ?? tool.function.name);
      }
    }
    const texts = [];
    for (const item of body.input ?? []) {
      if (item.type === 'function_call_output' || item.type === 'custom_tool_call_output') {
        texts.push(flatten(item.output));
      } else if ((item.type === 'message' || !item.type) && item.role === 'user') {
        for (const part of Array.isArray(item.content) ? item.content : [item.content]) {
          texts.push(typeof part === 'string' ? part : (part?.text ?? flatten(part)));
        }
      }
    }
    return { tools, namespaced, texts, stream: body.stream !== false };
  },

  side(req, body, res) {
    if (req.method === 'GET' && req.url.split('?')[0].endsWith('/models')) {
      json(res, 200, { object: 'list', data: [], models: [] });
      return;
    }
    json(res, 404, { error: { type: 'not_found', message: `not here: ${req.method} ${req.url}` } });
  },

  answer(res, request, step) {
    const id = `resp_${Date.now()}_${Math.floor(Math.random() * 1e6)}`;
    const item = step.call
      ? { type: 'function_call', id: `fc_${step.call.id}`, call_id: step.call.id,
        ...(request.namespaced[step.call.name] ?? { name: step.call.name }), arguments: JSON.stringify(step.call.args ?? {}), status: 'completed' }
      : { type: 'message', id: `msg_${id}`, role: 'assistant', status: 'completed',
        content: [{ type: 'output_text', text: step.text, annotations: [] }] };
    const usage = { input_tokens: 10, input_tokens_details: { cached_tokens: 0 }, output_tokens: 5,
      output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 15 };
    const response = { id, object: 'response', status: 'in_progress', model: 'stand-in', output: [] };
    if (!request.stream) {
      json(res, 200, { ...response, status: 'completed', output: [item], usage });
      return;
    }
    sse(res);
    let sequence = 0;
    const event = (type, data) =>
      res.write(`event: ${type}\ndata: ${JSON.stringify({ type, sequence_number: sequence++, ...data })}\n\n`);
    event('response.created', { response });
    event('response.output_item.added', { output_index: 0, item: step.call ? { ...item, arguments: '' }
      : { ...item, content: [], status: 'in_progress' } });
    if (!step.call) {
      event('response.output_text.delta', { item_id: item.id, output_index: 0, content_index: 0, delta: step.text });
    }
    event('response.output_item.done', { output_index: 0, item });
    event('response.completed', { response: { ...response, status: 'completed', output: [item], usage } });
    res.end();
  },
};

// The Generative Language API's streamGenerateContent with alt=sse.
export const generateContent = {
  read(req, body) {
    const url = req.url.split('?')[0];
    if (req.method !== 'POST' || !/:(stream)?[gG]enerateContent$/.test(url)) return null;
    const tools = [];
    for (const tool of body.tools ?? []) {
      for (const declaration of tool.functionDeclarations ?? []) tools.push(declaration.name);
    }
    const texts = [];
    for (const content of body.contents ?? []) {
      if (content.role === 'model') continue;
      for (const part of content.parts ?? []) {
        if (typeof part.text === 'string') texts.push(part.text);
        if (part.functionResponse) texts.push(flatten(part.functionResponse.response));
      }
    }
    return { tools, texts, stream: url.endsWith(':streamGenerateContent'), structured:
      Boolean(body.generationConfig?.responseJsonSchema || body.generationConfig?.responseSchema ||
        body.generationConfig?.responseMimeType === 'application/json') };
  },

  side(req, body, res) {
    const url = req.url.split('?')[0];
    if (url.endsWith(':countTokens')) {
      json(res, 200, { totalTokens: 10 });
      return;
    }
    if (url.endsWith(':embedContent') || url.endsWith(':batchEmbedContents')) {
      json(res, 200, { embedding: { values: [0] }, embeddings: [{ values: [0] }] });
      return;
    }
    json(res, 404, { error: { code: 404, message: `not here: ${req.method} ${req.url}`, status: 'NOT_FOUND' } });
  },

  answer(res, request, step) {
    // A side question that wants JSON (which model, who speaks next) gets
    // an empty object, which the host reads as "no opinion".
    const text = request.structured && request.tools.length === 0 ? '{}' : step.text;
    const part = step.call ? { functionCall: { name: step.call.name, args: step.call.args ?? {} } } : { text };
    const chunk = {
      candidates: [{ content: { role: 'model', parts: [part] }, finishReason: 'STOP', index: 0 }],
      usageMetadata: { promptTokenCount: 10, candidatesTokenCount: 5, totalTokenCount: 15 },
      modelVersion: 'stand-in',
    };
    if (!request.stream) {
      json(res, 200, chunk);
      return;
    }
    sse(res);
    res.write(`data: ${JSON.stringify(chunk)}\r\n\r\n`);
    res.end();
  },
};

// The Messages API (POST /v1/messages, streamed as server-sent events when
// the request asks for it), as the Claude Code host speaks it.
export const messages = {
  read(req, body) {
    const url = req.url.split('?')[0];
    if (req.method !== 'POST' || !url.endsWith('/v1/messages')) return null;
    const tools = (body.tools ?? []).map((tool) => tool.name).filter(Boolean);
    const texts = [];
    for (const message of body.messages ?? []) {
      if (message.role !== 'user') continue;
      for (const part of Array.isArray(message.content) ? message.content : [message.content]) {
        if (typeof part === 'string') texts.push(part);
        else if (part?.type === 'text') texts.push(part.text);
        else if (part?.type === 'tool_result') {
          for (const inner of Array.isArray(part.content) ? part.content : [part.content]) {
            texts.push(typeof inner === 'string' ? inner : (inner?.text ?? flatten(inner)));
          }
        }
      }
    }
    return { tools, texts, stream: body.stream === true, model: body.model };
  },

  side(req, body, res) {
    if (req.method === 'POST' && req.url.split('?')[0].endsWith('/v1/messages/count_tokens')) {
      json(res, 200, { input_tokens: 10 });
      return;
    }
    json(res, 404, { type: 'error', error: { type: 'not_found_error', message: `not here: ${req.method} ${req.url}` } });
  },

  answer(res, request, step) {
    const block = step.call
      ? { type: 'tool_use', id: `toolu_${step.call.id}`, name: step.call.name, input: step.call.args ?? {} }
      : { type: 'text', text: step.text };
    const stopReason = step.call ? 'tool_use' : 'end_turn';
    const message = { id: `msg_${Date.now()}_${Math.floor(Math.random() * 1e6)}`, type: 'message', role: 'assistant',
      model: request.model ?? 'stand-in', content: [], stop_reason: null, stop_sequence: null,
      usage: { input_tokens: 10, output_tokens: 1 } };
    if (!request.stream) {
      json(res, 200, { ...message, content: [block], stop_reason: stopReason, usage: { input_tokens: 10, output_tokens: 5 } });
      return;
    }
    sse(res);
    const event = (type, data) => res.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
    event('message_start', { message });
    if (step.call) {
      event('content_block_start', { index: 0, content_block: { ...block, input: {} } });
      event('content_block_delta', { index: 0, delta: { type: 'input_json_delta', partial_json: JSON.stringify(block.input) } });
    } else {
      event('content_block_start', { index: 0, content_block: { type: 'text', text: '' } });
      event('content_block_delta', { index: 0, delta: { type: 'text_delta', text: step.text } });
    }
    event('content_block_stop', { index: 0 });
    event('message_delta', { delta: { stop_reason: stopReason, stop_sequence: null }, usage: { output_tokens: 5 } });
    event('message_stop', {});
    res.end();
  },
};

// The jar page: draws Quorin in his jar, talks to the core over the voice socket (typed
// words, the microphone, speech audio, pictures) and to the shell over the "quorin" bridge.
// Opened in a plain browser (the address the program prints without a display) there is no
// bridge: the page takes the socket's token from its own address and keeps its settings,
// visibility and hearing caption to itself.
(() => {
  'use strict';

  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorin;
  const inShell = !!handler;
  const bridge = (message) => {
    if (inShell) handler.postMessage(message);
    else if (message.type === 'hearing') caption(message);
  };
  const $ = (id) => document.getElementById(id);

  const page = {
    quality: ['low', 'medium', 'high'].includes(window.__nativeDefaultQuality)
      ? window.__nativeDefaultQuality : 'medium',
    visible: true,
    focused: true,
    muted: false,
    microphoneEnabled: true,
    textInput: false,
    mouth: 0,
    listening: false,
    pictures: [],
    easel: null,
  };

  // ---- talk lines

  const talk = $('talk');
  const replies = new Map();
  function line(kind, text) {
    const p = document.createElement('p');
    p.className = kind;
    p.textContent = text;
    talk.appendChild(p);
    while (talk.children.length > 8) talk.removeChild(talk.firstChild);
    return p;
  }
  function reply(requestId, text) {
    let p = replies.get(requestId);
    if (!p) {
      p = line('quorin', '');
      replies.set(requestId, p);
      if (replies.size > 16) replies.delete(replies.keys().next().value);
    }
    p.textContent = text;
  }

  // ---- speech audio: 16-bit PCM at its own rate, played back to back

  const speech = {
    context: null,
    gain: null,
    analyser: null,
    endsAt: 0,
    requestId: '',
    sources: new Set(),
    finishTimer: 0,
  };
  function audioContext() {
    if (!speech.context) {
      speech.context = new AudioContext();
      speech.gain = speech.context.createGain();
      speech.analyser = speech.context.createAnalyser();
      speech.analyser.fftSize = 256;
      speech.gain.connect(speech.analyser);
      speech.analyser.connect(speech.context.destination);
      speech.gain.gain.value = page.muted ? 0 : 1;
    }
    if (speech.context.state === 'suspended') speech.context.resume().catch(() => {});
    return speech.context;
  }
  function stopSpeech() {
    for (const source of speech.sources) { try { source.stop(); } catch (_) {} }
    speech.sources.clear();
    speech.endsAt = 0;
    clearTimeout(speech.finishTimer);
    if (speech.requestId) send({type: 'playback_state', playing: false, requestId: speech.requestId});
    speech.requestId = '';
  }
  function playPcm(samples, rate, requestId, append, replace) {
    const context = audioContext();
    if (replace || (!append && requestId !== speech.requestId && speech.requestId)) stopSpeech();
    const buffer = context.createBuffer(1, samples.length, rate);
    const channel = buffer.getChannelData(0);
    for (let i = 0; i < samples.length; ++i) channel[i] = samples[i] / 32768;
    const source = context.createBufferSource();
    source.buffer = buffer;
    source.connect(speech.gain);
    const start = Math.max(context.currentTime + 0.02, speech.endsAt);
    source.start(start);
    speech.endsAt = start + buffer.duration;
    speech.sources.add(source);
    source.onended = () => speech.sources.delete(source);
    if (!speech.requestId) {
      speech.requestId = requestId;
      send({type: 'playback_state', playing: true, requestId});
      send({type: 'playback_timing', requestId});
    }
    clearTimeout(speech.finishTimer);
    const left = (speech.endsAt - context.currentTime) * 1000 + 120;
    speech.finishTimer = setTimeout(() => {
      const finished = speech.requestId;
      speech.requestId = '';
      send({type: 'playback_state', playing: false, requestId: finished});
      send({type: 'playback_finished', requestId: finished});
    }, left);
  }
  function base64Samples(text) {
    const bytes = atob(text);
    const samples = new Int16Array(bytes.length >> 1);
    for (let i = 0; i < samples.length; ++i) {
      const v = bytes.charCodeAt(2 * i) | (bytes.charCodeAt(2 * i + 1) << 8);
      samples[i] = v >= 0x8000 ? v - 0x10000 : v;
    }
    return samples;
  }
  // Binary frame: kind 1, flags (append, replace), serial, segment, rate, then the samples.
  function binaryAudio(data) {
    if (data.byteLength < 16) return;
    const view = new DataView(data);
    if (view.getUint8(0) !== 1) return;
    const flags = view.getUint8(1);
    const serial = view.getUint32(4, true);
    const rate = view.getUint32(12, true) || 24000;
    const samples = new Int16Array(data.slice(16, 16 + ((data.byteLength - 16) & ~1)));
    playPcm(samples, rate, 'serial:' + serial, (flags & 1) !== 0, (flags & 2) !== 0);
  }

  // ---- the microphone: 20 ms packets of 320 samples at 16 kHz

  const mic = {
    stream: null,
    context: null,
    node: null,
    pending: [],
    sequence: 0,
    state: 'off',
    starting: false,
  };
  function micState(state) {
    if (mic.state === state) return;
    mic.state = state;
    bridge({type: 'microphone', state});
    $('mic').classList.toggle('off', state !== 'on');
  }
  function packet(samples) {
    const buffer = new ArrayBuffer(656);
    const view = new DataView(buffer);
    view.setUint32(0, mic.sequence++ >>> 0, true);
    view.setFloat64(4, performance.now(), true);
    view.setUint32(12, 320, true);
    for (let i = 0; i < 320; ++i) {
      const s = Math.max(-1, Math.min(1, samples[i]));
      view.setInt16(16 + 2 * i, s < 0 ? Math.round(s * 32768) : Math.round(s * 32767), true);
    }
    return buffer;
  }
  async function startMicrophone() {
    if (mic.stream || mic.starting || !page.microphoneEnabled) return;
    if (!socket.ws || socket.ws.readyState !== WebSocket.OPEN) return;
    mic.starting = true;
    bridge({type: 'microphone_permission', pending: true});
    try {
      mic.stream = await navigator.mediaDevices.getUserMedia(
          {audio: {channelCount: 1, echoCancellation: true, noiseSuppression: true}});
    } catch (_) {
      mic.stream = null;
    }
    bridge({type: 'microphone_permission', pending: false});
    mic.starting = false;
    if (!mic.stream) { micState('off'); return; }
    if (!page.microphoneEnabled) { stopMicrophone(); return; }
    mic.context = new AudioContext();
    const input = mic.context.createMediaStreamSource(mic.stream);
    mic.node = mic.context.createScriptProcessor(2048, 1, 1);
    const ratio = mic.context.sampleRate / 16000;
    let phase = 0;
    mic.node.onaudioprocess = (event) => {
      const data = event.inputBuffer.getChannelData(0);
      let peak = 0;
      // Linear resampling to 16 kHz.
      for (; phase < data.length - 1; phase += ratio) {
        const i = Math.floor(phase);
        const v = data[i] + (data[i + 1] - data[i]) * (phase - i);
        mic.pending.push(v);
        peak = Math.max(peak, Math.abs(v));
      }
      phase -= data.length;
      while (mic.pending.length >= 320) {
        const chunk = mic.pending.splice(0, 320);
        if (socket.ws && socket.ws.readyState === WebSocket.OPEN) socket.ws.send(packet(chunk));
      }
      if (page.listening) bridge({type: 'hearing', level: Math.min(1, peak * 3)});
    };
    input.connect(mic.node);
    mic.node.connect(mic.context.destination);
    send({type: 'start_audio'});
    micState('on');
  }
  function stopMicrophone(state = 'off') {
    if (mic.node) mic.node.disconnect();
    if (mic.stream) mic.stream.getTracks().forEach((t) => t.stop());
    if (mic.context) mic.context.close().catch(() => {});
    if (mic.stream) send({type: 'stop_audio'});
    mic.node = null;
    mic.stream = null;
    mic.context = null;
    mic.pending = [];
    micState(state);
  }

  // ---- the voice socket

  const socket = {ws: null, connecting: null};
  function send(message) {
    if (socket.ws && socket.ws.readyState === WebSocket.OPEN) socket.ws.send(JSON.stringify(message));
  }
  // The shell hands the socket's address to the page; a browser finds the token in the
  // page's own address ("#token=..."), and the socket is on the page's own origin.
  function voiceUrl() {
    if (window.__nativeVoiceURL) return window.__nativeVoiceURL;
    const token = new URLSearchParams(location.hash.slice(1)).get('token');
    if (!token || !/^[0-9a-f]{48}$/.test(token)) return '';
    return (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws/quorin?token=' + token;
  }
  function connect() {
    if (socket.ws && socket.ws.readyState <= WebSocket.OPEN) return socket.connecting || Promise.resolve();
    const url = voiceUrl();
    if (!url) {
      if (!inShell) $('link').textContent = 'asleep: open the address QuorinNativePreview printed, with its #token';
      return Promise.reject(new Error('no voice URL'));
    }
    socket.connecting = new Promise((resolve, reject) => {
      const ws = new WebSocket(url);
      ws.binaryType = 'arraybuffer';
      socket.ws = ws;
      ws.onopen = () => {
        $('link').textContent = 'awake';
        send({type: 'mode', mode: 'jar', summoned: true});
        send({type: 'presence', visible: page.visible});
        send({type: 'focus', focused: page.focused});
        startMicrophone();
        resolve();
      };
      ws.onerror = () => reject(new Error('voice socket failed'));
      ws.onclose = () => {
        $('link').textContent = 'asleep';
        socket.ws = null;
        socket.connecting = null;
        stopMicrophone(mic.stream ? 'disconnected' : mic.state === 'on' ? 'disconnected' : 'off');
        stopSpeech();
        setTimeout(() => { if (page.visible) connect().catch(() => {}); }, 3000);
      };
      ws.onmessage = (event) => {
        if (typeof event.data !== 'string') { binaryAudio(event.data); return; }
        let message;
        try { message = JSON.parse(event.data); } catch (_) { return; }
        if (message && typeof message.type === 'string') receive(message);
      };
    });
    return socket.connecting;
  }

  function receive(m) {
    switch (m.type) {
      case 'assistant_start':
        if (m.requestId) reply(m.requestId, '');
        break;
      case 'assistant_delta':
        if (typeof m.text === 'string') reply(m.requestId, m.text);
        break;
      case 'assistant_done':
        if (typeof m.text === 'string' && m.text) reply(m.requestId, m.text);
        break;
      case 'assistant_error':
        line('error', typeof m.message === 'string' ? m.message : 'something went wrong');
        break;
      case 'assistant_abort':
        if (!m.keepPlayback) stopSpeech();
        break;
      case 'playback_stop':
        if (!m.keepPlayback) stopSpeech();
        break;
      case 'tts_audio':
        if (typeof m.audio === 'string')
          playPcm(base64Samples(m.audio), m.sampleRate || 24000, String(m.requestId || ''),
                  m.append === true, m.replacePlayback === true);
        break;
      case 'user_message':
        if (typeof m.text === 'string' && m.text && m.source !== 'text') line('human', m.text);
        page.listening = false;
        bridge({type: 'hearing', active: false, text: typeof m.text === 'string' ? m.text : ''});
        break;
      case 'turn_open':
        page.listening = true;
        bridge({type: 'hearing', active: true});
        break;
      case 'partial':
      case 'turn_pause':
        if (typeof m.text === 'string') bridge({type: 'hearing', text: m.text});
        break;
      case 'turn_close':
      case 'turn_drop':
      case 'turn_silent':
        page.listening = false;
        bridge({type: 'hearing', active: false, text: typeof m.text === 'string' ? m.text : ''});
        break;
      case 'images':
        if (Array.isArray(m.images)) showPictures(m.images);
        break;
      case 'ping':
        break;
    }
  }

  // The hearing caption of a browser, where the shell's caption is missing: the link line.
  const hearing = {active: false};
  function caption(m) {
    if (typeof m.active !== 'boolean' && typeof m.text !== 'string') return;  // a level alone
    if (typeof m.active === 'boolean') hearing.active = m.active;
    if (!socket.ws) return;
    if (hearing.active) $('link').textContent = m.text || 'listening';
    else if (typeof m.active === 'boolean') $('link').textContent = 'awake';
  }

  // ---- pictures

  function showPictures(list) {
    page.pictures = list.filter((p) => p && typeof p.id === 'string' && /^i\d+$/.test(p.id));
    const shown = page.pictures.find((p) => p.displayed) || page.pictures[page.pictures.length - 1];
    if (!shown) { page.easel = null; return; }
    const image = new Image();
    image.onload = () => { page.easel = image; };
    image.src = '/api/images/' + shown.id + '/file';
  }
  async function uploadPicture(file) {
    if (!file) return;
    try {
      const answer = await fetch('/api/images', {
        method: 'POST', body: file, headers: {'Content-Type': file.type || 'application/octet-stream'},
      });
      const result = await answer.json().catch(() => ({}));
      if (!answer.ok) { line('error', result.error || 'the picture did not arrive'); return; }
      const listing = await fetch('/api/images').then((r) => r.json()).catch(() => null);
      if (listing) showPictures(Array.isArray(listing) ? listing : listing.images || []);
    } catch (_) {
      line('error', 'the picture did not arrive');
    }
  }

  // ---- drawing: the jar, Quorin, his ball, his bowl and the easel

  const canvas = $('jar');
  const pen = canvas.getContext('2d');
  const scaleOf = {low: 0.5, medium: 1, high: Math.max(1, window.devicePixelRatio || 1)};
  let blinkAt = 2000;
  function resize() {
    const s = scaleOf[page.quality] || 1;
    canvas.width = Math.max(1, Math.round(innerWidth * s));
    canvas.height = Math.max(1, Math.round(innerHeight * s));
  }
  function ellipse(x, y, rx, ry, fill) {
    pen.beginPath();
    pen.ellipse(x, y, Math.max(rx, 0.1), Math.max(ry, 0.1), 0, 0, Math.PI * 2);
    pen.fillStyle = fill;
    pen.fill();
  }
  function draw(time) {
    const w = canvas.width, h = canvas.height;
    const u = Math.min(w, h) / 100;
    pen.clearRect(0, 0, w, h);
    const cx = w / 2, floor = h * 0.82;
    // The jar: a tall glass with a lid.
    const jw = Math.min(w * 0.72, h * 0.62), jh = h * 0.7, jx = cx - jw / 2, jy = floor - jh;
    const glass = pen.createLinearGradient(jx, 0, jx + jw, 0);
    glass.addColorStop(0, 'rgba(160, 190, 200, 0.18)');
    glass.addColorStop(0.5, 'rgba(160, 190, 200, 0.05)');
    glass.addColorStop(1, 'rgba(160, 190, 200, 0.16)');
    pen.fillStyle = glass;
    pen.strokeStyle = 'rgba(200, 220, 225, 0.35)';
    pen.lineWidth = 0.6 * u;
    pen.beginPath();
    pen.roundRect(jx, jy, jw, jh, [6 * u, 6 * u, 12 * u, 12 * u]);
    pen.fill();
    pen.stroke();
    pen.fillStyle = '#5a4632';
    pen.beginPath();
    pen.roundRect(jx - 2 * u, jy - 4 * u, jw + 4 * u, 5 * u, 2 * u);
    pen.fill();
    ellipse(cx, floor - 1 * u, jw * 0.46, 3 * u, 'rgba(90, 70, 50, 0.6)');
    // The easel with the shown picture.
    const ex = jx + jw * 0.78, ey = floor - 26 * u;
    pen.strokeStyle = '#8a6a44';
    pen.lineWidth = 0.8 * u;
    pen.beginPath();
    pen.moveTo(ex, ey + 6 * u); pen.lineTo(ex - 6 * u, floor - u);
    pen.moveTo(ex, ey + 6 * u); pen.lineTo(ex + 6 * u, floor - u);
    pen.stroke();
    pen.fillStyle = '#2b211a';
    pen.fillRect(ex - 9 * u, ey - 6 * u, 18 * u, 13 * u);
    if (page.easel) pen.drawImage(page.easel, ex - 8 * u, ey - 5 * u, 16 * u, 11 * u);
    // The bowl and the ball.
    ellipse(jx + jw * 0.2, floor - 2.5 * u, 6 * u, 2.5 * u, '#7d3b2a');
    const bounce = Math.abs(Math.sin(time / 700)) * 2 * u;
    ellipse(jx + jw * 0.33, floor - 3 * u - bounce, 3 * u, 3 * u, '#d9a441');
    // Quorin: a small dark creature who breathes, blinks, wags and speaks.
    const breathe = Math.sin(time / 900) * 0.6 * u;
    const qx = cx - 4 * u, qy = floor - 12 * u;
    const wag = Math.sin(time / (page.listening ? 120 : 260)) * 0.6;
    pen.save();
    pen.translate(qx + 13 * u, qy + 1 * u);
    pen.rotate(-0.8 + wag);
    ellipse(0, -4 * u, 1.4 * u, 5 * u, '#3a2c26');
    pen.restore();
    ellipse(qx, qy + breathe * 0.3, 14 * u, 9 * u + breathe, '#3a2c26');
    ellipse(qx - 12 * u, qy - 9 * u, 9 * u, 8 * u, '#43332b');
    ellipse(qx - 18 * u, qy - 15 * u, 3 * u, 5.5 * u, '#2d221d');
    ellipse(qx - 6 * u, qy - 15.5 * u, 3 * u, 5.5 * u, '#2d221d');
    const blinking = time % 4200 > blinkAt && time % 4200 < blinkAt + 140;
    const eyeY = qy - 10 * u;
    ellipse(qx - 15 * u, eyeY, 1.6 * u, blinking ? 0.2 * u : 1.8 * u, '#f4d98b');
    ellipse(qx - 9 * u, eyeY, 1.6 * u, blinking ? 0.2 * u : 1.8 * u, '#f4d98b');
    ellipse(qx - 12 * u, qy - 5 * u, 1.3 * u, 0.4 * u + page.mouth * 2.2 * u, '#1a1210');
    ellipse(qx + 6 * u, qy + 8 * u, 3 * u, 1.5 * u, '#2d221d');
    ellipse(qx - 6 * u, qy + 8 * u, 3 * u, 1.5 * u, '#2d221d');
  }
  const levels = new Uint8Array(128);
  function frame(time) {
    if (speech.analyser && speech.sources.size) {
      speech.analyser.getByteTimeDomainData(levels);
      let peak = 0;
      for (const v of levels) peak = Math.max(peak, Math.abs(v - 128));
      page.mouth = page.mouth * 0.6 + Math.min(1, peak / 40) * 0.4;
    } else {
      page.mouth *= 0.8;
    }
    if (page.visible) draw(time);
    requestAnimationFrame(frame);
  }

  // ---- the page functions the shell calls

  window.__client = {
    connect,
    setMicrophoneEnabled(on) {
      page.microphoneEnabled = !!on;
      $('mic').classList.toggle('off', !page.microphoneEnabled);
      if (page.microphoneEnabled) startMicrophone();
      else stopMicrophone('muted');
    },
  };
  window.__setVisible = (showing, info) => {
    page.visible = !!showing;
    page.focused = !!(info && info.focused);
    send({type: 'presence', visible: page.visible});
    send({type: 'focus', focused: page.focused});
    if (page.visible && !socket.ws) connect().catch(() => {});
  };
  window.__setControlsHovered = (on) => document.body.classList.toggle('hovered', !!on);
  window.__setQuality = (quality) => {
    if (!scaleOf[quality]) return;
    page.quality = quality;
    resize();
  };
  window.__setAudioMuted = (muted) => {
    page.muted = !!muted;
    $('sound').classList.toggle('off', page.muted);
    if (speech.gain) speech.gain.gain.value = page.muted ? 0 : 1;
  };
  window.__setTextInput = (on) => {
    page.textInput = !!on;
    document.body.classList.toggle('typing', page.textInput);
    if (page.textInput) $('words').focus();
  };
  window.__beginAgain = () => {
    stopSpeech();
    talk.textContent = '';
    replies.clear();
    send({type: 'begin_again', requestId: 'begin-' + Date.now()});
  };

  // ---- the page's own controls

  // The shell stores a setting and hands it back; a browser applies it at once.
  $('mic').onclick = () => {
    if (inShell) bridge({type: 'microphone_setting', enabled: !page.microphoneEnabled});
    else window.__client.setMicrophoneEnabled(!page.microphoneEnabled);
  };
  $('sound').onclick = () => {
    if (inShell) bridge({type: 'audio_setting', muted: !page.muted});
    else window.__setAudioMuted(!page.muted);
  };
  $('keys').onclick = () => {
    window.__setTextInput(!page.textInput);
    bridge({type: 'text_input', enabled: page.textInput});
  };
  // The games open in the browser, as the shell opens them; in a browser that is a new tab.
  const openGame = (game, path) => {
    if (inShell) { bridge({type: 'open_game', game}); return; }
    connect().catch(() => {});
    window.open(path, '_blank', 'noopener');
  };
  $('tarnwick').onclick = () => openGame('tarnwick', '/game/');
  $('tollpike').onclick = () => openGame('tollpike', '/game/escape.html');
  $('picture-file').onchange = (event) => {
    uploadPicture(event.target.files[0]);
    event.target.value = '';
  };
  $('words').oninput = (event) => send({type: 'human_typing', text: event.target.value});
  $('typing').onsubmit = (event) => {
    event.preventDefault();
    const words = $('words').value.trim();
    if (!words) return;
    audioContext();
    line('human', words);
    send({type: 'text_message', text: words});
    $('words').value = '';
  };
  document.addEventListener('pointerdown', () => { if (speech.context) audioContext(); });
  addEventListener('resize', resize);

  resize();
  requestAnimationFrame(frame);
  blinkAt = 1500 + Math.random() * 2000;
  // Outside the shell the page connects by itself and reports its own visibility and hover.
  if (!inShell) {
    const visibility = () => window.__setVisible(!document.hidden, {focused: document.hasFocus()});
    document.addEventListener('visibilitychange', visibility);
    addEventListener('focus', visibility);
    addEventListener('blur', visibility);
    document.documentElement.addEventListener('mouseenter', () => window.__setControlsHovered(true));
    document.documentElement.addEventListener('mouseleave', () => window.__setControlsHovered(false));
    // A new address in the same tab (another run's token) reconnects with it.
    addEventListener('hashchange', () => {
      if (socket.ws) socket.ws.close();
      else connect().catch(() => {});
    });
    page.visible = !document.hidden;
    page.focused = document.hasFocus();
    connect().catch(() => {});
  }
  bridge({type: 'client_ready'});
  bridge({type: 'audio_ready'});
  bridge({type: 'controls_ready'});
})();

// The hub's panel: four cards driven through the hub's API, kept live by its event stream, and a
// plot of the analog inputs and counters over the recorded history. Plain script, no build step.
// Data from the hub only ever reaches the page as text or attributes, never as markup.
'use strict';

(() => {
  const CARD_COUNT = 4;
  const OUTPUTS = 8;
  const INPUTS = 5;

  const STATUS_TEXT = {
    open: 'Open',
    closed: 'Closed',
    'no-board': 'No board answers',
    'no-server': 'No server',
    taken: 'Taken',
  };
  const STATUS_NOTE = {
    open: '',
    closed: 'The hub does not serve this card. Open it to read and drive its board.',
    'no-board': 'The card is open, but no board answers at this address.',
    'no-server': 'The card\u2019s I/O server could not be started.',
    taken: 'Another application took this card. The hub leaves it alone until you take it back.',
  };

  const $ = (selector, root = document) => root.querySelector(selector);
  const fromTemplate = (id) => document.getElementById(id).content.firstElementChild.cloneNode(true);

  // ---- The API -------------------------------------------------------------------------------

  class ApiError extends Error {
    constructor(status, message) {
      super(message);
      this.status = status;
    }
  }

  async function api(method, path, body) {
    const init = { method, headers: { Accept: 'application/json' }, credentials: 'same-origin' };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    let response;
    try {
      response = await fetch('api/' + path, init);
    } catch (err) {
      throw new ApiError(0, 'The hub cannot be reached.');
    }
    let data = null;
    try {
      data = await response.json();
    } catch (err) {
      data = null;
    }
    if (!response.ok) {
      throw new ApiError(response.status, (data && data.error) || response.statusText || 'request failed');
    }
    return data;
  }

  // A state-changing request: its answer is the card's new state.
  function post(path, body = {}) {
    return api('POST', path, body).then((state) => {
      if (state && typeof state.card === 'number') onState({ changed: [], state });
      return state;
    });
  }

  // ---- Notices -------------------------------------------------------------------------------

  const notice = $('#notice');
  let noticeTimer = 0;

  function showNotice(text, sticky = false) {
    notice.textContent = text;
    notice.hidden = false;
    clearTimeout(noticeTimer);
    if (!sticky) noticeTimer = setTimeout(() => { notice.hidden = true; }, 6000);
  }

  function showError(err) {
    if (err instanceof ApiError && err.status === 401) {
      showNotice('This hub needs its access token: open the panel at its address with ?token=\u2026 added.', true);
    } else {
      showNotice(err instanceof Error ? err.message : String(err));
    }
  }

  // ---- Cards ---------------------------------------------------------------------------------

  const states = new Array(CARD_COUNT).fill(null);
  const cards = [];

  // At most one request in flight per control; while one is, the newest value waits and older
  // ones are dropped, so a dragged slider sends a short train of requests, not hundreds.
  function coalescing(send, settled) {
    let inFlight = false;
    let next = null;
    async function pump() {
      while (next !== null) {
        const value = next;
        next = null;
        inFlight = true;
        try {
          await send(value);
        } catch (err) {
          showError(err);
        } finally {
          inFlight = false;
        }
      }
      settled();
    }
    return {
      busy: () => inFlight || next !== null,
      push(value) {
        next = value;
        if (!inFlight) pump();
      },
    };
  }

  function buildCard(n) {
    const root = fromTemplate('card-template');
    const titleId = `card-${n}-title`;
    root.id = `card-${n}`;
    root.dataset.card = String(n);
    root.setAttribute('aria-labelledby', titleId);
    $('.card-title', root).id = titleId;
    $('.card-no', root).textContent = String(n);

    const c = { n, root, switches: [], sliders: [], lamps: [], bars: [], counters: [] };
    c.presenceText = $('.presence-text', root);
    c.status = $('.status', root);
    c.note = $('.card-note', root);
    c.action = $('.card-action', root);
    c.action.id = `card-${n}-action`;
    c.action.addEventListener('click', () => {
      const s = states[n];
      const verb = s && s.status === 'open' ? 'close' : 'open';
      c.action.disabled = true;
      post(`cards/${n}/${verb}`).catch(showError).finally(() => { c.action.disabled = false; });
    });

    // Digital outputs
    c.outputsPending = 0;
    const switchBox = $('.switches', root);
    for (let ch = 1; ch <= OUTPUTS; ch++) {
      const label = fromTemplate('switch-template');
      const input = $('input', label);
      input.id = `c${n}-out${ch}`;
      input.setAttribute('aria-label', `Card ${n} output ${ch}`);
      $('.switch-no', label).textContent = String(ch);
      input.addEventListener('change', () => {
        c.outputsPending++;
        post(`cards/${n}/digital/${ch}`, { on: input.checked })
          .catch(showError)
          .finally(() => { c.outputsPending--; render(n); });
      });
      switchBox.append(label);
      c.switches.push(input);
    }
    const allOutputs = (value) => {
      c.outputsPending++;
      post(`cards/${n}/digital`, { value }).catch(showError).finally(() => { c.outputsPending--; render(n); });
    };
    $('.all-on', root).addEventListener('click', () => allOutputs(255));
    $('.all-off', root).addEventListener('click', () => allOutputs(0));

    // Analog outputs
    const sliderBox = $('.sliders', root);
    for (let ch = 1; ch <= 2; ch++) {
      const box = fromTemplate('slider-template');
      const range = $('input', box);
      const output = $('output', box);
      range.id = `c${n}-aout${ch}`;
      output.id = `c${n}-aout${ch}-value`;
      $('.slider-name', box).textContent = `Output ${ch}`;
      $('label', box).htmlFor = range.id;
      output.htmlFor = range.id;
      range.setAttribute('aria-label', `Card ${n} analog output ${ch}`);
      const slider = { range, output, dragging: false };
      slider.sender = coalescing((value) => post(`cards/${n}/analog/${ch}`, { value }), () => render(n));
      const hold = () => { slider.dragging = true; };
      const release = () => { slider.dragging = false; render(n); };
      range.addEventListener('pointerdown', hold);
      range.addEventListener('pointerup', release);
      range.addEventListener('pointercancel', release);
      range.addEventListener('input', () => {
        output.textContent = range.value;
        slider.sender.push(Number(range.value));
      });
      range.addEventListener('change', () => slider.sender.push(Number(range.value)));
      sliderBox.append(box);
      c.sliders.push(slider);
    }

    // Digital inputs
    const lampBox = $('.lamps', root);
    for (let i = 1; i <= INPUTS; i++) {
      const lamp = fromTemplate('lamp-template');
      lamp.id = `c${n}-in${i}`;
      $('.lamp-no', lamp).textContent = String(i);
      lampBox.append(lamp);
      c.lamps.push(lamp);
    }

    // Analog inputs
    const barBox = $('.bars', root);
    for (let ch = 1; ch <= 2; ch++) {
      const bar = fromTemplate('bar-template');
      bar.id = `c${n}-ain${ch}`;
      $('.bar-name', bar).textContent = `Input ${ch}`;
      $('.bar-track', bar).setAttribute('aria-label', `Card ${n} analog input ${ch}`);
      barBox.append(bar);
      c.bars.push({ track: $('.bar-track', bar), fill: $('.bar-fill', bar), value: $('.bar-value', bar) });
    }

    // Counters
    const counterBox = $('.counter-list', root);
    for (let k = 1; k <= 2; k++) {
      const box = fromTemplate('counter-template');
      box.id = `c${n}-counter${k}`;
      $('.counter-name', box).textContent = `Counter ${k}`;
      const reset = $('.counter-reset', box);
      reset.setAttribute('aria-label', `Reset card ${n} counter ${k}`);
      reset.addEventListener('click', () => post(`cards/${n}/counters/${k}/reset`).catch(showError));
      const ms = $('.debounce-ms', box);
      ms.setAttribute('aria-label', `Card ${n} counter ${k} debounce time in milliseconds`);
      const form = $('.debounce', box);
      form.addEventListener('submit', (event) => {
        event.preventDefault();
        if (!form.reportValidity() || ms.value === '') return;
        post(`cards/${n}/counters/${k}/debounce`, { ms: Number(ms.value) })
          .then(() => ms.blur())
          .catch(showError);
      });
      counterBox.append(box);
      c.counters.push({ value: $('.counter-value', box), reset, ms, set: $('.debounce-set', box) });
    }

    return c;
  }

  function render(n) {
    const s = states[n];
    const c = cards[n];
    if (!s) return;
    const open = s.status === 'open';
    c.root.dataset.present = String(!!s.present);
    c.root.dataset.status = s.status;
    c.presenceText.textContent = s.present ? 'Board attached' : 'No board';
    c.status.textContent = STATUS_TEXT[s.status] || s.status;
    let note = STATUS_NOTE[s.status] || '';
    if (open && !s.present) note = 'The board is unplugged. The hub serves it again as soon as it is back.';
    c.note.textContent = note;
    c.action.textContent = open ? 'Close' : s.status === 'taken' ? 'Take back' : 'Open';
    c.action.classList.toggle('secondary', open);
    c.action.setAttribute('aria-label', `${c.action.textContent} card ${n}`);

    const inputs = s.inputs || {};
    const outputs = s.outputs || {};
    const digitalOut = Number(outputs.digital) || 0;
    if (c.outputsPending === 0) {
      c.switches.forEach((input, i) => { input.checked = ((digitalOut >> i) & 1) === 1; });
    }
    c.switches.forEach((input) => { input.disabled = !open; });
    $('.all-on', c.root).disabled = !open;
    $('.all-off', c.root).disabled = !open;

    const analogOut = outputs.analog || [0, 0];
    c.sliders.forEach((slider, i) => {
      slider.range.disabled = !open;
      if (slider.dragging || slider.sender.busy()) return;
      const value = Number(analogOut[i]) || 0;
      slider.range.value = String(value);
      slider.output.textContent = String(value);
    });

    const digitalIn = inputs.digital || [];
    c.lamps.forEach((lamp, i) => {
      const on = !!digitalIn[i];
      lamp.dataset.on = String(on);
      lamp.setAttribute('aria-label', `Card ${n} input ${i + 1}: ${on ? 'on' : 'off'}`);
    });

    const analogIn = inputs.analog || [0, 0];
    c.bars.forEach((bar, i) => {
      const value = Number(analogIn[i]) || 0;
      bar.track.setAttribute('aria-valuenow', String(value));
      bar.fill.style.width = `${(value / 255) * 100}%`;
      bar.value.textContent = String(value);
    });

    const counts = inputs.counters || [0, 0];
    const debounce = Array.isArray(s.debounce_ms) ? s.debounce_ms : [null, null];
    c.counters.forEach((counter, i) => {
      counter.value.textContent = String(Number(counts[i]) || 0);
      counter.reset.disabled = !open;
      counter.ms.disabled = !open;
      counter.set.disabled = !open;
      if (document.activeElement !== counter.ms) {
        const ms = debounce[i];
        counter.ms.value = ms === null || ms === undefined ? '' : String(ms);
      }
    });
  }

  function onState(message) {
    const s = message && message.state;
    if (!s || typeof s.card !== 'number' || s.card < 0 || s.card >= CARD_COUNT) return;
    const first = states[s.card] === null;
    states[s.card] = s;
    render(s.card);
    plotOnState(s, message.changed || [], first);
  }

  // ---- Live events ---------------------------------------------------------------------------

  const link = $('#link');
  function setLink(state, text) {
    link.dataset.state = state;
    link.textContent = text;
  }

  let events = null;
  let wasLost = false;

  function connect() {
    events = new EventSource('api/events');
    events.addEventListener('open', () => {
      setLink('live', 'Live');
      if (wasLost) {
        wasLost = false;
        loadHistory();
      }
    });
    events.addEventListener('card', (event) => {
      let message;
      try {
        message = JSON.parse(event.data);
      } catch (err) {
        return;
      }
      onState(message);
    });
    events.addEventListener('error', () => {
      wasLost = true;
      if (events.readyState === EventSource.CLOSED) {
        // The browser gave up (the hub refused or is gone): ask why, then try again later.
        setLink('lost', 'Offline');
        api('GET', 'cards').then(() => {}, showError);
        events.close();
        setTimeout(connect, 3000);
      } else {
        setLink('connecting', 'Reconnecting\u2026');
      }
    });
  }

  // ---- Plot ----------------------------------------------------------------------------------

  const plotBox = $('#plot');
  const plotCard = $('#plot-card');
  const plotSpan = $('#plot-span');
  const plotLive = $('#plot-live');
  const plotRange = $('#plot-range');

  const view = {
    card: 0,
    cardChosen: false,
    live: true,
    length: Number(plotSpan.value), // seconds shown
    end: Date.now() / 1000, // right edge when not live
    xs: [], a1: [], a2: [], c1: [], c2: [],
    loadToken: 0,
    loading: false,
    pending: [], // samples that arrived while a history load ran
    historyProblem: '',
    uplot: null,
  };

  function windowRange() {
    const end = view.live ? Date.now() / 1000 : view.end;
    return [end - view.length, end];
  }

  function clearSamples() {
    view.xs = []; view.a1 = []; view.a2 = []; view.c1 = []; view.c2 = [];
  }

  function pushSample(t, a1, a2, c1, c2) {
    const last = view.xs.length ? view.xs[view.xs.length - 1] : -Infinity;
    if (t < last) return; // older than what is plotted: the history load has it
    const at = view.xs.length - 1;
    if (t === last && view.a1[at] === a1 && view.a2[at] === a2 && view.c1[at] === c1 && view.c2[at] === c2) {
      return; // the same sample, from the history and live
    }
    view.xs.push(t); view.a1.push(a1); view.a2.push(a2); view.c1.push(c1); view.c2.push(c2);
  }

  // Samples are recorded on change, so the lines are steps; in live mode the last values are
  // drawn on to the present.
  function plotData() {
    const data = [view.xs.slice(), view.a1.slice(), view.a2.slice(), view.c1.slice(), view.c2.slice()];
    const s = states[view.card];
    const [, end] = windowRange();
    if (view.live && s && s.status === 'open' && data[0].length) {
      const last = data[0].length - 1;
      if (end > data[0][last]) {
        data[0].push(end);
        for (let i = 1; i < 5; i++) data[i].push(data[i][last]);
      }
    }
    return data;
  }

  function cssVar(name) {
    return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  }

  function plotHeight() {
    return window.matchMedia('(max-width: 560px)').matches ? 240 : 320;
  }

  function makePlot() {
    if (view.uplot) view.uplot.destroy();
    const muted = cssVar('--muted');
    const grid = cssVar('--border');
    const axis = {
      stroke: muted,
      grid: { stroke: grid, width: 1 },
      ticks: { stroke: grid, width: 1 },
      font: '12px system-ui, sans-serif',
      labelFont: '12px system-ui, sans-serif',
    };
    const steps = uPlot.paths.stepped({ align: 1 });
    const line = (label, scale, colour) => ({
      label, scale, stroke: cssVar(colour), width: 2, paths: steps, points: { show: false },
      value: (u, v) => (v === null || v === undefined ? '\u2013' : String(v)),
    });
    const options = {
      width: Math.max(plotBox.clientWidth, 200),
      height: plotHeight(),
      scales: {
        x: { time: true, range: () => windowRange() },
        level: { range: [0, 255] },
        count: { range: (u, min, max) => [0, Math.max(10, Math.ceil((max || 0) * 1.1))] },
      },
      series: [
        { label: 'Time' },
        line('Analog 1', 'level', '--series-1'),
        line('Analog 2', 'level', '--series-2'),
        line('Counter 1', 'count', '--series-3'),
        line('Counter 2', 'count', '--series-4'),
      ],
      axes: [
        { ...axis },
        { ...axis, scale: 'level', label: 'Level', size: 48 },
        { ...axis, scale: 'count', side: 1, label: 'Count', size: 64, grid: { show: false } },
      ],
      cursor: { drag: { x: true, y: false, setScale: false } },
      hooks: {
        setSelect: [(u) => {
          if (u.select.width > 8) {
            const from = u.posToVal(u.select.left, 'x');
            const to = u.posToVal(u.select.left + u.select.width, 'x');
            u.setSelect({ left: 0, top: 0, width: 0, height: 0 }, false);
            showWindow(false, to, to - from);
          }
        }],
      },
    };
    view.uplot = new uPlot(options, plotData(), plotBox);
  }

  function redraw() {
    if (view.uplot) view.uplot.setData(plotData());
    plotBox.dataset.samples = String(view.xs.length);
    const [from, to] = windowRange();
    const stamp = (t) => new Date(t * 1000).toLocaleString([], {
      month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', second: '2-digit',
    });
    plotRange.textContent = view.live
      ? `Card ${view.card}, live: the last ${plotSpan.selectedOptions[0] && Number(plotSpan.value) === view.length ? plotSpan.selectedOptions[0].textContent : describe(view.length)} \u2014 ${view.xs.length} samples`
      : `Card ${view.card}: ${stamp(from)} to ${stamp(to)} \u2014 ${view.xs.length} samples`;
    if (view.historyProblem) plotRange.textContent += ` (no history: ${view.historyProblem})`;
    plotLive.setAttribute('aria-pressed', String(view.live));
    $('#plot-later').disabled = view.live;
  }

  function describe(seconds) {
    if (seconds >= 3600) return `${+(seconds / 3600).toFixed(1)} h`;
    if (seconds >= 60) return `${+(seconds / 60).toFixed(1)} min`;
    return `${Math.round(seconds)} s`;
  }

  async function loadHistory() {
    const token = ++view.loadToken;
    const [from, to] = windowRange();
    view.loading = true;
    view.pending = [];
    plotBox.dataset.loaded = 'false';
    let answer;
    try {
      answer = await api('GET', `history?card=${view.card}&from=${Math.floor(from * 1000)}` +
        `&to=${Math.ceil(to * 1000) + (view.live ? 60000 : 0)}&format=json`);
    } catch (err) {
      if (token === view.loadToken) {
        view.loading = false;
        plotBox.dataset.loaded = 'false';
        // A hub without history still drives the boards: say so by the plot, which then shows
        // what arrives live.
        if (err instanceof ApiError && err.status === 503) view.historyProblem = err.message;
        else showError(err);
        for (const p of view.pending) pushSample(...p);
        view.pending = [];
        redraw();
      }
      return;
    }
    view.historyProblem = '';
    if (token !== view.loadToken) return;
    view.loading = false;
    clearSamples();
    for (const sample of (answer && answer.samples) || []) {
      const t = Date.parse(sample.time) / 1000;
      if (!Number.isFinite(t)) continue;
      const analog = sample.analog || [null, null];
      const counters = sample.counters || [null, null];
      pushSample(t, analog[0], analog[1], counters[0], counters[1]);
    }
    for (const p of view.pending) pushSample(...p);
    view.pending = [];
    // The hub writes its history in batches, so the last second or so may not be in the answer
    // yet: what came live meanwhile fills it in.
    if (view.live) for (const p of recent[view.card]) pushSample(...p);
    plotBox.dataset.loaded = 'true';
    redraw();
    syncCsvToPlot(false);
  }

  // The last few seconds of live samples of every card.
  const RECENT_SECONDS = 10;
  const recent = Array.from({ length: CARD_COUNT }, () => []);

  function keepRecent(card, sample) {
    const list = recent[card];
    list.push(sample);
    while (list.length && list[0][0] < sample[0] - RECENT_SECONDS) list.shift();
  }

  function plotOnState(s, changed, first) {
    if (first && !view.cardChosen && s.status === 'open') {
      const current = states[view.card];
      if (!current || current.status !== 'open') {
        view.card = s.card;
        plotCard.value = String(s.card);
        loadHistory();
      }
    }
    const moved = changed.includes('inputs') || changed.includes('outputs');
    const t = Date.parse(s.time) / 1000;
    const sample = moved && Number.isFinite(t) && s.inputs
      ? [t, s.inputs.analog[0], s.inputs.analog[1], s.inputs.counters[0], s.inputs.counters[1]]
      : null;
    if (sample) keepRecent(s.card, sample);
    if (s.card !== view.card || !view.live) return;
    if (!sample) {
      redraw();
      return;
    }
    if (view.loading) view.pending.push(sample);
    else pushSample(...sample);
    redraw();
  }

  function showWindow(live, end, length) {
    view.live = live;
    if (length !== undefined) view.length = Math.max(1, length);
    if (!live) view.end = Math.min(end, Date.now() / 1000);
    loadHistory();
    redraw();
  }

  function trimLive() {
    // Keeps one sample before the window so that the first step starts at the left edge.
    const [from] = windowRange();
    let cut = 0;
    while (cut + 1 < view.xs.length && view.xs[cut + 1] < from) cut++;
    if (cut > 0) {
      view.xs.splice(0, cut); view.a1.splice(0, cut); view.a2.splice(0, cut);
      view.c1.splice(0, cut); view.c2.splice(0, cut);
    }
  }

  function setupPlot() {
    for (let n = 0; n < CARD_COUNT; n++) {
      const option = document.createElement('option');
      option.value = String(n);
      option.textContent = `Card ${n}`;
      plotCard.append(option);
    }
    plotCard.addEventListener('change', () => {
      view.cardChosen = true;
      view.card = Number(plotCard.value);
      clearSamples();
      loadHistory();
      redraw();
    });
    plotSpan.addEventListener('change', () => {
      const [, end] = windowRange();
      showWindow(view.live, end, Number(plotSpan.value));
    });
    $('#plot-earlier').addEventListener('click', () => {
      const [, end] = windowRange();
      showWindow(false, end - view.length / 2);
    });
    $('#plot-later').addEventListener('click', () => {
      const end = view.end + view.length / 2;
      if (end >= Date.now() / 1000) showWindow(true);
      else showWindow(false, end);
    });
    plotLive.addEventListener('click', () => {
      if (!view.live) showWindow(true, 0, Number(plotSpan.value));
    });

    makePlot();
    new ResizeObserver(() => {
      if (view.uplot) view.uplot.setSize({ width: Math.max(plotBox.clientWidth, 200), height: plotHeight() });
    }).observe(plotBox);
    setInterval(() => {
      if (!view.live) return;
      trimLive();
      redraw();
    }, 1000);
    redraw();
    loadHistory();
  }

  // ---- CSV download --------------------------------------------------------------------------

  const csvFrom = $('#csv-from');
  const csvTo = $('#csv-to');
  const csvLink = $('#csv-link');
  let csvTouched = false;

  function toLocalInput(ms) {
    const d = new Date(ms);
    const pad = (v) => String(v).padStart(2, '0');
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T` +
      `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
  }

  function updateCsvLink() {
    const from = new Date(csvFrom.value).getTime();
    const to = new Date(csvTo.value).getTime();
    const valid = Number.isFinite(from) && Number.isFinite(to) && from < to;
    csvLink.setAttribute('aria-disabled', String(!valid));
    csvLink.classList.toggle('disabled', !valid);
    if (!valid) {
      csvLink.removeAttribute('href');
      return;
    }
    const params = new URLSearchParams({ card: String(view.card), from: String(from), to: String(to), format: 'csv' });
    csvLink.href = `api/history?${params}`;
    csvLink.download = `tavik-card${view.card}-${csvFrom.value.replace(/[-:]/g, '').replace('T', '-')}.csv`;
  }

  function syncCsvToPlot(force) {
    if (csvTouched && !force) {
      updateCsvLink();
      return;
    }
    const [from, to] = windowRange();
    csvFrom.value = toLocalInput(from * 1000);
    csvTo.value = toLocalInput(Math.ceil(to) * 1000);
    updateCsvLink();
  }

  function setupCsv() {
    for (const input of [csvFrom, csvTo]) {
      input.addEventListener('input', () => { csvTouched = true; updateCsvLink(); });
    }
    $('#csv-plotted').addEventListener('click', () => { csvTouched = false; syncCsvToPlot(true); });
    $('#csv-form').addEventListener('submit', (event) => event.preventDefault());
    csvLink.addEventListener('click', (event) => {
      // In live mode the plotted span keeps moving: the download ends now, not when the page loaded.
      if (!csvTouched) syncCsvToPlot(true);
      if (csvLink.getAttribute('aria-disabled') === 'true') {
        event.preventDefault();
        showNotice('Choose a start before the end to download.');
      }
    });
    plotCard.addEventListener('change', updateCsvLink);
    syncCsvToPlot(true);
  }

  // ---- Theme ---------------------------------------------------------------------------------

  const themeButton = $('#theme');
  const systemDark = window.matchMedia('(prefers-color-scheme: dark)');

  function currentTheme() {
    return document.documentElement.dataset.theme || (systemDark.matches ? 'dark' : 'light');
  }

  function applyTheme(theme) {
    if (theme) document.documentElement.dataset.theme = theme;
    const next = currentTheme() === 'dark' ? 'Light theme' : 'Dark theme';
    themeButton.setAttribute('aria-label', next);
    themeButton.title = next;
    if (view.uplot) makePlot();
  }

  function setupTheme() {
    let saved = null;
    try {
      saved = localStorage.getItem('tavik-theme');
    } catch (err) {
      saved = null;
    }
    if (saved === 'dark' || saved === 'light') document.documentElement.dataset.theme = saved;
    applyTheme();
    themeButton.addEventListener('click', () => {
      const theme = currentTheme() === 'dark' ? 'light' : 'dark';
      try {
        localStorage.setItem('tavik-theme', theme);
      } catch (err) {
        // private windows may refuse; the choice then lasts for this page only
      }
      applyTheme(theme);
    });
    systemDark.addEventListener('change', () => applyTheme());
  }

  // ---- Start ---------------------------------------------------------------------------------

  const cardBox = $('#cards');
  for (let n = 0; n < CARD_COUNT; n++) {
    const c = buildCard(n);
    cards.push(c);
    cardBox.append(c.root);
  }
  setupTheme();
  setupPlot();
  setupCsv();
  connect();
})();

// kivbalance's contact sheet as a review page: the cards sorted and
// filtered, a large view of one photo, and per photo a decision (keep or
// reject, a strength, a neutral picked on the before picture) saved as the
// CSV file that kivbalance --decisions reads. It works from file:// with no
// network. Its data: each card's attributes (data-input, the relative path;
// data-src on its pictures, their thumbnails;
// data-index, the name order; data-status; data-size, the size of the
// correction; data-width, data-height and data-orientation, the photo as
// stored) and the element "statuses", the photo statuses in the order a
// person should look at them, failures first.
(function () {
  "use strict";
  var grid = document.getElementById("photos");
  var cards = Array.prototype.slice.call(grid.querySelectorAll(".card"));
  var statuses = JSON.parse(document.getElementById("statuses").textContent);
  var sort = document.getElementById("sort");
  var filter = document.getElementById("filter");
  var shown = document.getElementById("shown");
  var decided = document.getElementById("decided");
  var kDefaultStrength = "1";

  var rank = {};
  statuses.forEach(function (status, i) {
    rank[status] = i;
    var option = document.createElement("option");
    option.value = status;
    option.textContent = "only " + status;
    filter.appendChild(option);
  });

  function index(card) { return +card.getAttribute("data-index"); }
  var orders = {
    name: function (a, b) { return index(a) - index(b); },
    size: function (a, b) {
      return (+b.getAttribute("data-size")) - (+a.getAttribute("data-size")) || index(a) - index(b);
    },
    status: function (a, b) {
      return rank[a.getAttribute("data-status")] - rank[b.getAttribute("data-status")] ||
        index(a) - index(b);
    }
  };
  function marked(card) { return card.classList.contains("marked"); }
  function keeps(choice) {
    if (choice === "all") return function () { return true; };
    if (choice === "marked") return marked;
    if (choice === "attention") {
      return function (card) { return marked(card) || rank[card.getAttribute("data-status")] === 0; };
    }
    return function (card) { return card.getAttribute("data-status") === choice; };
  }
  function show() {
    var keep = keeps(filter.value), count = 0;
    for (var i = 0; i < cards.length; ++i) {
      var kept = keep(cards[i]);
      cards[i].classList.toggle("hidden", !kept);
      if (kept) ++count;
    }
    shown.textContent = count + " of " + cards.length + " shown";
  }
  sort.onchange = function () {
    var sorted = cards.slice().sort(orders[sort.value]), part = document.createDocumentFragment();
    for (var i = 0; i < sorted.length; ++i) part.appendChild(sorted[i]);
    grid.appendChild(part);
  };
  filter.onchange = show;

  // The thumbnails' addresses wait in data-src until their card comes near
  // the view (a browser without IntersectionObserver loads them all).
  function load(card) {
    Array.prototype.forEach.call(card.querySelectorAll("img[data-src]"), function (image) {
      image.src = image.getAttribute("data-src");
      image.removeAttribute("data-src");
    });
  }
  var near = window.IntersectionObserver ? new IntersectionObserver(function (entries) {
    entries.forEach(function (entry) {
      if (!entry.isIntersecting) return;
      load(entry.target);
      near.unobserve(entry.target);
    });
  }, { rootMargin: "1500px 0px" }) : null;

  // Decisions. The controls in each card hold them; a photo whose controls
  // were touched is written to the file, even when set back to the
  // defaults, so that a saved file can also undo an earlier decision.
  var touched = {}, touchedCount = 0;
  function control(card, action) { return card.querySelector('[data-action="' + action + '"]'); }
  function touch(card) {
    if (!touched[index(card)]) {
      touched[index(card)] = true;
      ++touchedCount;
    }
    card.classList.toggle("rejected", control(card, "reject").checked);
    var strength = control(card, "strength");
    strength.nextElementSibling.textContent = (+strength.value).toFixed(2);
    var picked = card.querySelector(".picked");
    picked.textContent = pickedText(card);
    if (picked.textContent) {
      var undo = document.createElement("button");
      undo.type = "button";
      undo.setAttribute("data-action", "unpick");
      undo.title = "forget the neutral";
      undo.textContent = "\u00d7";
      picked.appendChild(undo);
    }
    decided.textContent = touchedCount === 1 ? "1 photo decided" : touchedCount + " photos decided";
    if (current === card) showLarge();
  }

  function pickedText(card) {
    if (!card.hasAttribute("data-x")) return "";
    return "neutral at " + card.getAttribute("data-x") + "," + card.getAttribute("data-y") + " ";
  }

  // Where the pixel shown at (x, y) of the upright picture is stored in a
  // picture of width x height with that EXIF orientation (as kivhost turns
  // it).
  function storedAt(orientation, width, height, x, y) {
    switch (orientation) {
      case 2: return [width - 1 - x, y];
      case 3: return [width - 1 - x, height - 1 - y];
      case 4: return [x, height - 1 - y];
      case 5: return [y, x];
      case 6: return [y, height - 1 - x];
      case 7: return [width - 1 - y, height - 1 - x];
      case 8: return [width - 1 - y, x];
      default: return [x, y];
    }
  }

  // A click at (clientX, clientY) on `image`, an upright picture of the
  // card's photo: the stored pixel under it, and the radius measured
  // around it (1 % of the shorter side, at least 1, as --reference takes
  // by default).
  function pick(card, image, clientX, clientY) {
    var width = +card.getAttribute("data-width"), height = +card.getAttribute("data-height");
    var orientation = +card.getAttribute("data-orientation") || 1;
    var box = image.getBoundingClientRect();
    if (!(width > 0 && height > 0 && box.width > 0 && box.height > 0)) return;
    function part(at, start, size) { return Math.min(Math.max((at - start) / size, 0), 1 - 1e-9); }
    var u = part(clientX, box.left, box.width), v = part(clientY, box.top, box.height);
    var turned = orientation >= 5 && orientation <= 8;
    var x = Math.floor(u * (turned ? height : width)), y = Math.floor(v * (turned ? width : height));
    var stored = storedAt(orientation, width, height, x, y);
    card.setAttribute("data-x", stored[0]);
    card.setAttribute("data-y", stored[1]);
    card.setAttribute("data-r", Math.max(1, Math.round(Math.min(width, height) / 100)));
    card.setAttribute("data-u", u);
    card.setAttribute("data-v", v);
    mark(card, control(card, "pick"));
    touch(card);
  }
  function unpick(card) {
    ["data-x", "data-y", "data-r", "data-u", "data-v"].forEach(function (name) {
      card.removeAttribute(name);
    });
    mark(card, control(card, "pick"));
    touch(card);
  }
  // The spot that shows a picked neutral on `image`, in the image's parent.
  function mark(card, image) {
    if (!image) return;
    var spot = image.parentNode.querySelector(".spot");
    if (!card.hasAttribute("data-u")) {
      if (spot) spot.remove();
      return;
    }
    if (!spot) {
      spot = document.createElement("span");
      spot.className = "spot";
      image.parentNode.appendChild(spot);
    }
    spot.style.left = image.offsetLeft + card.getAttribute("data-u") * image.offsetWidth + "px";
    spot.style.top = image.offsetTop + card.getAttribute("data-v") * image.offsetHeight + "px";
  }

  function csvField(text) {
    return /[",\r\n]/.test(text) ? '"' + text.replace(/"/g, '""') + '"' : text;
  }
  function decisions() {
    var lines = ["input,decision,strength,x,y,r"];
    cards.forEach(function (card) {
      if (!touched[index(card)]) return;
      var at = card.hasAttribute("data-x");
      lines.push([csvField(card.getAttribute("data-input")),
        control(card, "reject").checked ? "reject" : "keep",
        (+control(card, "strength").value).toFixed(2),
        at ? card.getAttribute("data-x") : "", at ? card.getAttribute("data-y") : "",
        at ? card.getAttribute("data-r") : ""].join(","));
    });
    return lines.join("\r\n") + "\r\n";
  }
  // Downloaded as PAGE-decisions.csv, PAGE the page's name less its
  // extension.
  function save() {
    var page = decodeURIComponent(location.pathname.split("/").pop() || "sheet");
    var link = document.createElement("a");
    link.href = URL.createObjectURL(new Blob([decisions()], { type: "text/csv" }));
    link.download = page.replace(/\.[^.]*$/, "") + "-decisions.csv";
    document.body.appendChild(link);
    link.click();
    link.remove();
    var url = link.href;
    setTimeout(function () { URL.revokeObjectURL(url); }, 60000);
  }

  // The large view: one photo as large as the window lets it, its before
  // and after picture one key apart.
  var large = document.createElement("div");
  large.id = "large";
  large.hidden = true;
  large.innerHTML =
    '<div class="bar"><span class="which"></span><span class="name"></span>' +
    '<span class="place"></span>' +
    '<label><input type="checkbox" data-large="reject"> reject</label>' +
    '<label>strength <input type="range" data-large="strength" min="0" max="1.5" step="0.05">' +
    ' <output></output></label><span class="picked"></span>' +
    '<button type="button" data-large="close">back</button></div>' +
    '<div class="bar keys">Space or B: before / after &middot; &larr; &rarr;: previous / next ' +
    '&middot; X: reject &middot; a click on the before picture: pick the neutral &middot; ' +
    'Escape: back to the grid</div>' +
    '<div class="stage"><div class="frame"><img alt=""><span class="none"></span></div></div>';
  document.body.appendChild(large);
  var largeImage = large.querySelector("img"), largeNone = large.querySelector(".frame .none");
  var largeReject = large.querySelector('[data-large="reject"]');
  var largeStrength = large.querySelector('[data-large="strength"]');
  var current = null, which = "after";

  function picture(card, kind) {
    var image = card.querySelector("img." + kind);
    return image ? image.getAttribute("src") || image.getAttribute("data-src") : "";
  }
  function fit() {
    var stage = large.querySelector(".stage");
    var room = stage.getBoundingClientRect();
    var width = largeImage.naturalWidth, height = largeImage.naturalHeight;
    if (!width || !height) return;
    // The thumbnails are small: up to four times their size, no more blur.
    var scale = Math.min((room.width - 32) / width, (room.height - 16) / height, 4);
    largeImage.style.width = Math.max(1, Math.floor(width * scale)) + "px";
    largeImage.style.height = Math.max(1, Math.floor(height * scale)) + "px";
    if (which === "before") mark(current, largeImage);
  }
  function showLarge() {
    var source = picture(current, which);
    large.querySelector(".which").textContent = which;
    large.querySelector(".name").textContent = current.getAttribute("data-input");
    var order = shownOrder();
    large.querySelector(".place").textContent = (order.indexOf(current) + 1) + " of " + order.length;
    largeReject.checked = control(current, "reject").checked;
    largeStrength.value = control(current, "strength").value;
    largeStrength.nextElementSibling.textContent = (+largeStrength.value).toFixed(2);
    large.querySelector(".bar .picked").textContent = pickedText(current);
    largeImage.hidden = !source;
    largeNone.textContent = source ? "" : "no " + which + " picture";
    largeImage.style.cursor = which === "before" ? "crosshair" : "";
    var spot = large.querySelector(".spot");
    if (spot) spot.remove();
    if (source && largeImage.getAttribute("src") !== source) {
      largeImage.setAttribute("src", source);
    } else {
      fit();
    }
  }
  largeImage.onload = fit;
  window.addEventListener("resize", function () { if (current) fit(); });
  function open(card) {
    current = card;
    which = "after";
    large.hidden = false;
    document.body.style.overflow = "hidden";
    showLarge();
  }
  function close() {
    var card = current;
    current = null;
    large.hidden = true;
    document.body.style.overflow = "";
    card.focus();
    card.scrollIntoView({ block: "nearest" });
  }
  // The cards shown, in the order of the grid.
  function shownOrder() {
    return Array.prototype.filter.call(grid.children, function (card) {
      return !card.classList.contains("hidden");
    });
  }
  function step(by) {
    var order = shownOrder();
    var at = order.indexOf(current) + by;
    if (at >= 0 && at < order.length) {
      current = order[at];
      showLarge();
    }
  }
  largeImage.onclick = function (event) {
    if (which === "before") pick(current, largeImage, event.clientX, event.clientY);
  };
  largeReject.onchange = function () {
    control(current, "reject").checked = largeReject.checked;
    touch(current);
  };
  largeStrength.oninput = function () {
    control(current, "strength").value = largeStrength.value;
    touch(current);
  };
  large.querySelector('[data-large="close"]').onclick = close;
  document.addEventListener("keydown", function (event) {
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    if (!current) {
      var card = event.target.closest && event.target.closest(".card");
      if (event.key === "Enter" && card === event.target) {
        event.preventDefault();
        open(card);
      }
      return;
    }
    var key = event.key.length === 1 ? event.key.toLowerCase() : event.key;
    if (key === " " || key === "b") {
      which = which === "before" ? "after" : "before";
      showLarge();
    } else if (key === "ArrowLeft" || key === "ArrowUp" || key === "PageUp") {
      step(-1);
    } else if (key === "ArrowRight" || key === "ArrowDown" || key === "PageDown") {
      step(1);
    } else if (key === "x") {
      largeReject.checked = !largeReject.checked;
      largeReject.onchange();
    } else if (key === "Escape") {
      close();
    } else {
      return;
    }
    event.preventDefault();
  }, true);

  grid.addEventListener("click", function (event) {
    var target = event.target.closest("[data-action]");
    var card = target && target.closest(".card");
    if (!card) return;
    var action = target.getAttribute("data-action");
    if (action === "pick") pick(card, target, event.clientX, event.clientY);
    else if (action === "unpick") unpick(card);
    else if (action === "open") open(card);
  });
  function changed(event) {
    var card = event.target.closest(".card");
    if (card && event.target.hasAttribute("data-action")) touch(card);
  }
  grid.addEventListener("change", changed);
  grid.addEventListener("input", changed);
  document.querySelector('[data-action="save"]').onclick = save;

  // The cards come in name order, every control at its default; a browser
  // may bring back other choices from an earlier visit.
  cards.forEach(function (card) {
    if (near) near.observe(card);
    else load(card);
    var reject = control(card, "reject"), strength = control(card, "strength");
    if (reject.checked || strength.value !== kDefaultStrength) touch(card);
  });
  if (sort.value !== "name") sort.onchange();
  show();
})();

# After the restart the non-volatile alias is back, the volatile one is not.
suitekeep
alias suitegone
alias -d suitekeep

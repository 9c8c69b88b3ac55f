@echo off
inventory /prices=..\data\prices.csv
